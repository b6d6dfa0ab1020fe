-- marrowgate lease-event triggers for the PostgreSQL lease database of ISC Kea.
--
-- For every change that ends a lease in Kea's lease4 and lease6 tables, send
-- one notification on the channel "lease_events" with a JSON payload:
--
--   {"op": "delete", "address": "100.64.1.7", "subnet_id": 1}
--
-- A lease ends when its row is deleted (op "delete") or when an update moves
-- its state away from 0, the assigned state (op "decline" for state 1,
-- "expire" for state 2, "state-<n>" for any other). Renewals and new leases
-- send nothing: marrowgate marks for deletion the route of every address a
-- notification names. IPv4 addresses, which Kea keeps as integers, are sent
-- in dotted form; IPv6 addresses as stored (text in Kea 2.2, inet in later
-- schemas; both read the same).
--
-- The objects are named apart from Kea's own (marrowgate_*), so Kea's schema
-- upgrades do not touch them. Notifications are sent when the transaction
-- commits; a rolled back change sends nothing.
--
-- Install, as the owner of Kea's lease tables, into Kea's lease database:
--
--   psql -v ON_ERROR_STOP=1 -h <host> -U <kea owner> -d <kea database> \
--        -f /usr/share/marrowgate/sql/lease-events.sql
--
-- Running it again is safe: it replaces what an earlier run created. Run it
-- again if a Kea schema upgrade ever drops and recreates the lease tables.
--
-- marrowgate's own database role only reads the lease tables (LISTEN needs
-- no privilege):
--
--   CREATE ROLE marrowgate LOGIN PASSWORD '<the content of kea-db-password>';
--   GRANT SELECT ON lease4, lease6 TO marrowgate;
--
-- Remove with lease-events-remove.sql from the same directory:
--
--   psql -v ON_ERROR_STOP=1 -h <host> -U <kea owner> -d <kea database> \
--        -f /usr/share/marrowgate/sql/lease-events-remove.sql

BEGIN;

-- The op text of an update that ends a lease.
CREATE OR REPLACE FUNCTION marrowgate_lease_end_op(new_state BIGINT) RETURNS TEXT
LANGUAGE sql IMMUTABLE AS $marrowgate$
  SELECT CASE new_state
    WHEN 1 THEN 'decline'
    WHEN 2 THEN 'expire'
    ELSE 'state-' || COALESCE(new_state::TEXT, 'null')
  END;
$marrowgate$;

CREATE OR REPLACE FUNCTION marrowgate_lease4_event() RETURNS TRIGGER
LANGUAGE plpgsql AS $marrowgate$
DECLARE
  op TEXT := 'delete';
BEGIN
  IF TG_OP = 'UPDATE' THEN
    op := marrowgate_lease_end_op(NEW.state);
  END IF;
  PERFORM pg_notify('lease_events', json_build_object(
    'op', op,
    -- Bit arithmetic rather than an inet cast: it cannot fail, so it can
    -- never stop Kea from writing a lease.
    'address', concat_ws('.', (OLD.address >> 24) & 255, (OLD.address >> 16) & 255,
                              (OLD.address >> 8) & 255, OLD.address & 255),
    'subnet_id', OLD.subnet_id)::TEXT);
  RETURN NULL;
END;
$marrowgate$;

CREATE OR REPLACE FUNCTION marrowgate_lease6_event() RETURNS TRIGGER
LANGUAGE plpgsql AS $marrowgate$
DECLARE
  op TEXT := 'delete';
BEGIN
  IF TG_OP = 'UPDATE' THEN
    op := marrowgate_lease_end_op(NEW.state);
  END IF;
  PERFORM pg_notify('lease_events', json_build_object(
    'op', op,
    -- The text form of an inet column carries "/128"; a text column has none.
    'address', regexp_replace(OLD.address::TEXT, '/128$', ''),
    'subnet_id', OLD.subnet_id)::TEXT);
  RETURN NULL;
END;
$marrowgate$;

DROP TRIGGER IF EXISTS marrowgate_lease4_deleted ON lease4;
CREATE TRIGGER marrowgate_lease4_deleted
  AFTER DELETE ON lease4
  FOR EACH ROW EXECUTE PROCEDURE marrowgate_lease4_event();

DROP TRIGGER IF EXISTS marrowgate_lease4_ended ON lease4;
CREATE TRIGGER marrowgate_lease4_ended
  AFTER UPDATE ON lease4
  FOR EACH ROW
  WHEN (OLD.state = 0 AND NEW.state IS DISTINCT FROM 0)
  EXECUTE PROCEDURE marrowgate_lease4_event();

DROP TRIGGER IF EXISTS marrowgate_lease6_deleted ON lease6;
CREATE TRIGGER marrowgate_lease6_deleted
  AFTER DELETE ON lease6
  FOR EACH ROW EXECUTE PROCEDURE marrowgate_lease6_event();

DROP TRIGGER IF EXISTS marrowgate_lease6_ended ON lease6;
CREATE TRIGGER marrowgate_lease6_ended
  AFTER UPDATE ON lease6
  FOR EACH ROW
  WHEN (OLD.state = 0 AND NEW.state IS DISTINCT FROM 0)
  EXECUTE PROCEDURE marrowgate_lease6_event();

COMMIT;
