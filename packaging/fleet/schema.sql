-- Central store for the findings lines of a fleet. Run once, as a superuser, on an empty
-- database:  psql -v ON_ERROR_STOP=1 -d ravlin -f schema.sql
--
-- One row per distinct line. A line is identified by the SHA-256 of its exact bytes without the
-- line feed; a line that arrives again (a collector re-reading a file, a transport re-sending
-- after a lost acknowledgement) is dropped by the primary key.
BEGIN;

CREATE ROLE ravlin_owner NOLOGIN;  -- owns everything below
CREATE ROLE ravlin_ingest LOGIN;   -- the shippers: may only hand lines to ravlin.ingest
CREATE ROLE ravlin_read;           -- dashboards and operators: read only
CREATE SCHEMA ravlin AUTHORIZATION ravlin_owner;
CREATE SCHEMA ravlin_in AUTHORIZATION ravlin_owner;
GRANT USAGE ON SCHEMA ravlin TO ravlin_ingest, ravlin_read;
SET ROLE ravlin_owner;

-- Partitioned by the finding's own time, so that a line's partition follows from the line and
-- the key stays unique across partitions; retention drops whole days (ravlin.maintain).
CREATE TABLE ravlin.findings (
    line_sha256 bytea       NOT NULL CHECK (octet_length(line_sha256) = 32),
    ts          timestamptz NOT NULL,  -- "ts_epoch" of the line
    finding     jsonb       NOT NULL,
    server      text GENERATED ALWAYS AS (finding->>'server') STORED,
    module      text GENERATED ALWAYS AS (finding->>'module') STORED,
    severity    text GENERATED ALWAYS AS (finding->>'severity') STORED,
    account     text GENERATED ALWAYS AS (finding->>'account') STORED,
    received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
    peer        text        NOT NULL DEFAULT '',  -- where the line came from
    PRIMARY KEY (line_sha256, ts)
) PARTITION BY RANGE (ts);
-- Lines dated outside every daily partition (a server with a wrong clock).
CREATE TABLE ravlin.findings_other PARTITION OF ravlin.findings DEFAULT;
CREATE INDEX ON ravlin.findings (ts);
CREATE INDEX ON ravlin.findings (server, ts);
CREATE INDEX ON ravlin.findings (severity, ts) WHERE module <> 'action';
CREATE INDEX ON ravlin.findings (ts) WHERE module = 'action';

-- Lines that are not findings (not JSON, no integer "ts_epoch", text jsonb cannot hold such as
-- \u0000): kept whole rather than lost, or left to block the queue behind them.
CREATE TABLE ravlin.rejected (
    line_sha256 bytea       PRIMARY KEY,
    line        text        NOT NULL,
    error       text        NOT NULL,
    received_at timestamptz NOT NULL DEFAULT clock_timestamp(),
    peer        text        NOT NULL DEFAULT ''
);

-- Stores one line. Never raises for a bad line: shippers send many lines in one transaction,
-- and one failed statement would have them re-send the whole batch for ever.
CREATE FUNCTION ravlin.ingest(line text, peer text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    key bytea := sha256(convert_to(line, 'UTF8'));
    doc jsonb;
BEGIN
    IF line IS NULL THEN
        RETURN;
    END IF;
    BEGIN
        doc := line::jsonb;
        INSERT INTO ravlin.findings (line_sha256, ts, finding, peer)
        VALUES (key, to_timestamp((doc->>'ts_epoch')::bigint), doc, coalesce(peer, ''))
        ON CONFLICT DO NOTHING;
    EXCEPTION WHEN data_exception OR integrity_constraint_violation THEN
        INSERT INTO ravlin.rejected (line_sha256, line, error, peer)
        VALUES (key, line, SQLERRM, coalesce(peer, ''))
        ON CONFLICT DO NOTHING;
    END;
END $$;

-- Creates the daily partitions from yesterday to `ahead` days on, moving into each the rows the
-- default partition holds for its day, and drops those older than `keep` days. Run daily.
CREATE FUNCTION ravlin.maintain(keep integer DEFAULT 90, ahead integer DEFAULT 7)
RETURNS void LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    day  date;
    part text;
BEGIN
    CREATE TEMP TABLE IF NOT EXISTS ravlin_moving
        (line_sha256 bytea, ts timestamptz, finding jsonb, received_at timestamptz, peer text)
        ON COMMIT DROP;
    FOR day IN SELECT d::date FROM generate_series(current_date - 1, current_date + ahead,
                                                   interval '1 day') AS d
    LOOP
        part := 'findings_' || to_char(day, 'YYYYMMDD');
        CONTINUE WHEN to_regclass('ravlin.' || part) IS NOT NULL;
        -- A new partition may not overlap rows the default partition holds.
        EXECUTE format('WITH moved AS (DELETE FROM ravlin.findings_other WHERE ts >= %L AND ts < %L '
                       'RETURNING line_sha256, ts, finding, received_at, peer) '
                       'INSERT INTO ravlin_moving SELECT * FROM moved', day, day + 1);
        EXECUTE format('CREATE TABLE ravlin.%I PARTITION OF ravlin.findings FOR VALUES FROM (%L) TO (%L)',
                       part, day, day + 1);
        INSERT INTO ravlin.findings (line_sha256, ts, finding, received_at, peer)
        SELECT * FROM ravlin_moving;
        TRUNCATE ravlin_moving;
    END LOOP;
    DELETE FROM ravlin.findings_other WHERE ts < current_date - keep;
    FOR part IN
        SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
        WHERE i.inhparent = 'ravlin.findings'::regclass AND c.relname ~ '^findings_[0-9]{8}$'
          AND to_date(substr(c.relname, 10), 'YYYYMMDD') < current_date - keep
    LOOP
        EXECUTE format('DROP TABLE ravlin.%I', part);
    END LOOP;
END $$;

-- Glue for shippers that cannot call a function (docs/fleet.md): an insert into one of these
-- views hands the raw line to ravlin.ingest. Fluent Bit creates its table if it is missing,
-- which PostgreSQL checks against the schema's CREATE right even when the table exists: hence
-- a schema of their own, on the shippers' search path.
CREATE VIEW ravlin_in.vector AS SELECT NULL::text AS message, NULL::text AS host WHERE false;
CREATE FUNCTION ravlin_in.vector() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM ravlin.ingest(NEW.message, NEW.host);
    RETURN NEW;
END $$;
CREATE TRIGGER ingest INSTEAD OF INSERT ON ravlin_in.vector
    FOR EACH ROW EXECUTE FUNCTION ravlin_in.vector();

CREATE VIEW ravlin_in.fluentbit AS
    SELECT NULL::varchar AS tag, NULL::timestamp AS "time", NULL::jsonb AS data WHERE false;
CREATE FUNCTION ravlin_in.fluentbit() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM ravlin.ingest(NEW.data->>'log', NEW.data->>'hostname');
    RETURN NEW;
END $$;
CREATE TRIGGER ingest INSTEAD OF INSERT ON ravlin_in.fluentbit
    FOR EACH ROW EXECUTE FUNCTION ravlin_in.fluentbit();

REVOKE ALL ON ALL FUNCTIONS IN SCHEMA ravlin, ravlin_in FROM PUBLIC;
GRANT EXECUTE ON FUNCTION ravlin.ingest(text, text) TO ravlin_ingest;
GRANT USAGE, CREATE ON SCHEMA ravlin_in TO ravlin_ingest;
GRANT INSERT ON ravlin_in.vector, ravlin_in.fluentbit TO ravlin_ingest;
GRANT SELECT ON ravlin.findings, ravlin.rejected TO ravlin_read;

SELECT ravlin.maintain();
RESET ROLE;
ALTER ROLE ravlin_ingest SET search_path = ravlin_in;
COMMIT;
