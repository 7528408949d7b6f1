-- pgbench reference for the "login" scenario: the client lifetimes, then the token pair in one
-- transaction.
-- The statements below are the service's own, byte for byte, with each
-- parameter $n replaced by a pgbench variable.
-- Set by bench/run: issued, refresh_expires, access_expires (timestamps).
-- Tokens and ids are random numbers: unique enough, and the columns are text.

\set refresh_id random(1, 9000000000000000000)
\set access_id random(1, 9000000000000000000)
\set refresh_token random(1, 9000000000000000000)
\set access_token random(1, 9000000000000000000)
\set user_id 1
SELECT access_token_validity_seconds,refresh_token_validity_seconds FROM system_oauth2_client WHERE client_id='default' AND deleted=0 AND status=0 LIMIT 1;
BEGIN;
INSERT INTO system_oauth2_refresh_token (id, refresh_token, user_id, user_type, client_id, scopes, expires_time, create_time, update_time, creator, updater, deleted) VALUES (:refresh_id,:refresh_token,:user_id,2,'default','[]',:refresh_expires,:issued,:issued,'fwap-drkacm-q8','fwap-drkacm-q8',0);
INSERT INTO system_oauth2_access_token (id, access_token, refresh_token, user_id, user_type, client_id, scopes, expires_time, create_time, update_time, creator, updater, deleted) VALUES (:access_id,:access_token,:refresh_token,:user_id,2,'default','[]',:access_expires,:issued,:issued,'fwap-drkacm-q8','fwap-drkacm-q8',0);
COMMIT;
