-- Removes marrowgate's lease-event triggers (installed by lease-events.sql)
-- from Kea's lease database. Kea's own tables, triggers and leases are left
-- as they are. Running it again, or before an install, is harmless.
--
--   psql -v ON_ERROR_STOP=1 -h <host> -U <kea owner> -d <kea database> \
--        -f /usr/share/marrowgate/sql/lease-events-remove.sql
--
-- Once removed, marrowgate learns of ended leases only through its periodic
-- reconciliation (kea_postgres_poll_interval_minutes).

BEGIN;

DROP TRIGGER IF EXISTS marrowgate_lease4_deleted ON lease4;
DROP TRIGGER IF EXISTS marrowgate_lease4_ended ON lease4;
DROP TRIGGER IF EXISTS marrowgate_lease6_deleted ON lease6;
DROP TRIGGER IF EXISTS marrowgate_lease6_ended ON lease6;
DROP FUNCTION IF EXISTS marrowgate_lease4_event();
DROP FUNCTION IF EXISTS marrowgate_lease6_event();
DROP FUNCTION IF EXISTS marrowgate_lease_end_op(BIGINT);

COMMIT;
