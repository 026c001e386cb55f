-- Club database tables used by the worker. Loaded by the tests and the local
-- run; the production database is managed elsewhere.
--
-- Texts copied from events (uuid, region, rounds, roomcode, game_name, time,
-- room_number) are VARBINARY: they are stored byte for byte, whatever their
-- encoding, and compared as bytes.

CREATE TABLE IF NOT EXISTS `pre_authorization_info` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `customer` BIGINT NOT NULL DEFAULT 0,
  `uuid` VARBINARY(191) NOT NULL DEFAULT '',
  `switch` BIGINT NOT NULL DEFAULT 0,
  `game_id` BIGINT NOT NULL DEFAULT 0,
  `room_id` BIGINT NOT NULL DEFAULT 0,
  `region` VARBINARY(255) NULL DEFAULT '',
  `count` BIGINT NOT NULL DEFAULT 0,
  `app` BIGINT NOT NULL DEFAULT 0,
  `channel` BIGINT NOT NULL DEFAULT 0,
  `rounds` VARBINARY(255) NULL DEFAULT '',
  `persons` BIGINT NOT NULL DEFAULT 0,
  `club_friends_id` BIGINT NOT NULL DEFAULT 0,
  `roomcode` VARBINARY(255) NULL DEFAULT '',
  `tag` BIGINT NOT NULL DEFAULT 0,
  `layer` BIGINT NOT NULL DEFAULT 0,
  `color` BIGINT NOT NULL DEFAULT 0,
  `room_index` BIGINT NOT NULL DEFAULT 0,
  `game_name` VARBINARY(255) NULL DEFAULT '',
  `time` VARBINARY(64) NULL DEFAULT '',
  `type` TINYINT NOT NULL DEFAULT 0 COMMENT '1 cards used, -1 cards refunded',
  `created_at` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_uuid` (`uuid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `game_dissolve_reason` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `room_number` VARBINARY(255) NOT NULL DEFAULT '',
  `playerid` BIGINT NOT NULL DEFAULT 0,
  `reason` TINYINT NOT NULL DEFAULT 0,
  `uuid` VARBINARY(191) NOT NULL DEFAULT '',
  `club_friend_id` BIGINT NOT NULL DEFAULT 0,
  `offline_userid` BIGINT NOT NULL DEFAULT 0,
  `offline_time` BIGINT NOT NULL DEFAULT 0,
  `first_dissolution` BIGINT NOT NULL DEFAULT 0,
  `created_at` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_uuid` (`uuid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `club_friends` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `manage_game_user_id` BIGINT NOT NULL DEFAULT 0,
  `union` TINYINT NOT NULL DEFAULT 0 COMMENT '0 friends circle, 1 arena',
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `club_member_friends` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `club_friends_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `game_user_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `open_room` TINYINT NOT NULL DEFAULT 0,
  `auto_sale` TINYINT NOT NULL DEFAULT 0,
  `join_time` DATETIME NULL DEFAULT NULL,
  `create_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `remark` VARCHAR(255) NULL DEFAULT NULL,
  `join_type` TINYINT NOT NULL DEFAULT 0,
  `inviter_game_user_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `is_manage` TINYINT NOT NULL DEFAULT 0 COMMENT '1 manager of the club',
  `inviter_count` INT NOT NULL DEFAULT 0,
  `origin_club_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `manage_purview` INT NOT NULL DEFAULT 0,
  `member_purview` INT NOT NULL DEFAULT 0,
  `physical_purview` INT NOT NULL DEFAULT 0,
  `getui_purview` INT NOT NULL DEFAULT 0,
  `max_physical` BIGINT NOT NULL DEFAULT 0,
  `guize_purview` INT NOT NULL DEFAULT 0,
  `create_mw_group` TINYINT NOT NULL DEFAULT 0,
  `union` TINYINT NOT NULL DEFAULT 0,
  `union_manage_join` TINYINT NOT NULL DEFAULT 0,
  `banned_game` TINYINT NOT NULL DEFAULT 0,
  `open_time` VARCHAR(32) NULL DEFAULT NULL,
  `old_inviter_game_user_id` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_club_member` (`club_friends_id`, `game_user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
