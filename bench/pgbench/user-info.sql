-- pgbench reference for the "get-user-info" scenario: the bearer-token lookup, then the profile.
-- The statements below are the service's own, byte for byte, with each
-- parameter $n replaced by a pgbench variable.
-- Set by bench/run: token (a live access token).

\set user_id 1
SELECT user_id, expires_time FROM system_oauth2_access_token WHERE access_token = :token AND user_id = 1 AND deleted = 0 LIMIT 1;
SELECT nickname,email,mobile,avatar FROM system_users WHERE id=:user_id AND deleted=0;
