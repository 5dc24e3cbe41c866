// The executor seen through the operations the command actor needs; neither the actor's
// library nor the executor's links the other.
#pragma once

#include <string>

#include "cmd/ravlin-agent/actor.h"
#include "internal/executor/executor.h"

namespace ravlin::agent {

// Forwards each operation to the executor unchanged, except Quarantine and Restore, which reduce
// the executor's QuarantineRecord to what the actor needs.
class ExecutorOps : public OperatorOps {
 public:
  explicit ExecutorOps(executor::Executor& exec) : exec_(exec) {}
  Error BlockIP(const std::string& ip, const std::string& reason, bool permanent) override {
    return exec_.BlockIP(ip, reason, permanent);
  }
  Error HoldMail(const std::string& account) override { return exec_.HoldMail(account); }
  Error UnblockIP(const std::string& ip) override { return exec_.UnblockIP(ip); }
  Error MailRelease(const std::string& account) override { return exec_.MailRelease(account); }
  // Tags the quarantine as coming from the control channel and returns only the record's ID. A
  // failure is passed on as it is.
  Result<std::string> Quarantine(const std::string& path, const std::string& finding) override {
    Result<executor::QuarantineRecord> r = exec_.QuarantineFile(path, finding, "control channel");
    if (!r) return Fail(r.error());
    return r->ID;
  }
  // The restored record is dropped; only success or the error reaches the caller.
  Error Restore(const std::string& id) override {
    Result<executor::QuarantineRecord> r = exec_.RestoreFile(id);
    return r ? Error() : r.error();
  }

 private:
  // Not owned: the executor must outlive this object.
  executor::Executor& exec_;
};

}  // namespace ravlin::agent
