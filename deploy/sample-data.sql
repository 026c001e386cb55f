-- Sample clubs and members for the local run (scripts/run loads it after
-- deploy/schema.sql into a fresh database). deploy/sample-events.jsonl
-- refers to these ids.
--
--   club 1 "晨光"       kind 0 (亲友圈), manager 10001; 10003 is a second manager
--   club 2 "A1"         kind 1 (竞技场), manager 20001; player 7 manages it too
--   club 3 "Night Owls" kind 2 (no kind name), manager 30001

INSERT INTO club_friends (`id`, `manage_game_user_id`, `union`, `name`) VALUES
  (1, 10001, 0, '晨光'),
  (2, 20001, 1, 'A1'),
  (3, 30001, 2, 'Night Owls');

INSERT INTO club_member_friends
  (`club_friends_id`, `game_user_id`, `open_room`, `join_time`, `remark`, `join_type`, `inviter_game_user_id`,
   `is_manage`, `manage_purview`, `open_time`)
VALUES
  (1, 10001, 1, '2024-01-05 10:00:00', 'owner', 0, 0, 1, 255, '08:00-23:00'),
  (1, 10002, 1, '2024-01-06 12:30:00', 'member', 1, 10001, 0, 0, NULL),
  (1, 10003, 1, '2024-01-07 09:15:00', 'deputy', 1, 10001, 1, 15, NULL),
  (2, 20001, 1, '2024-02-01 18:00:00', 'owner', 0, 0, 1, 255, '00:00-24:00'),
  (2, 7, 1, '2024-02-02 20:45:00', 'deputy', 1, 20001, 1, 15, NULL),
  (2, 20002, 0, '2024-02-03 21:10:00', 'member', 1, 7, 0, 0, NULL),
  (3, 30001, 1, '2024-03-01 22:00:00', 'owner', 0, 0, 1, 255, NULL);
