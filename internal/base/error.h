// Error values shared by every library: returned, never thrown across an interface.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace ravlin {

// An error value; the default-constructed one means success. Copies share one identity, so a
// sentinel compared with Is() stays recognisable after being wrapped any number of times.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text);
  // Wraps `cause`: the new error has `text` and still answers Is(cause) (the %w of a format).
  static Error Wrap(std::string text, const Error& cause);

  // The one test for success. There is deliberately no conversion to bool: "if (err)" would
  // read as "if it worked" beside std::optional and std::expected.
  bool Ok() const { return rep_ == nullptr; }
  const std::string& Text() const;  // "" on success
  // True when this error is `target` or wraps it, directly or through other wraps.
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// What a wait returns when its stop token fires.
extern const Error ErrCancelled;
// Wrapped by file helpers when the file or directory does not exist.
extern const Error ErrNotExist;

// "<op> <path>: <strerror(errnum)>", wrapping ErrNotExist for ENOENT.
Error SysError(std::string_view op, std::string_view path, int errnum);

}  // namespace ravlin
