-- Rows a development database needs before the service will start:
-- the administrator (system_users id 1; the service refuses to start without
-- it) and the OAuth2 client "default" whose refresh-token lifetime sessions use.
-- The administrator's password is not stored here: the service checks it
-- against its ADMIN_PASSWORD setting.
--
-- Load after sql/schema.sql, into the same empty database.

SET client_encoding = 'UTF8';

BEGIN;

INSERT INTO system_users
  (id, username, nickname, remark, email, mobile, sex, avatar, status,
   creator, create_time, updater, update_time, deleted)
VALUES
  (1, 'admin', '管理员', 'administrator of the design-reference library', NULL, NULL, NULL, NULL, 0,
   '1', LOCALTIMESTAMP, '1', LOCALTIMESTAMP, 0);

INSERT INTO system_oauth2_client
  (id, client_id, secret, name, description, status,
   access_token_validity_seconds, refresh_token_validity_seconds,
   authorized_grant_types, scopes,
   creator, create_time, updater, update_time, deleted)
VALUES
  (1, 'default', NULL, 'default', 'sessions of the administration front end', 0,
   1800, 2592000,
   '["password","refresh_token"]', '[]',
   '1', LOCALTIMESTAMP, '1', LOCALTIMESTAMP, 0);

COMMIT;
