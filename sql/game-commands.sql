-- Commands that one client of the game database addresses to another. A new command posts
-- the event "NEW_CMD_" followed by its target (cut to 64 characters) and "NEW_CMD_ALL".
CREATE SEQUENCE GEN_COMMAND_QUEUE;
CREATE TABLE COMMAND_QUEUE (
  CMD_ID             BIGINT NOT NULL,
  CMD_FROM           VARCHAR(64) NOT NULL,
  CMD_FOR            VARCHAR(64) NOT NULL,
  CMD_NAME           VARCHAR(64) NOT NULL,
  CMD_PARAM1         BIGINT,
  CMD_PARAM2         VARCHAR(1024),
  CMD_PARAM3         VARCHAR(1024),
  CMD_EXECUTE_COUNT  INTEGER DEFAULT 0 NOT NULL,
  CMD_TIME           TIMESTAMP NOT NULL,
  CONSTRAINT PK_COMMAND_QUEUE PRIMARY KEY (CMD_ID)
);
CREATE INDEX IX_COMMAND_QUEUE_FOR ON COMMAND_QUEUE (CMD_FOR);

SET TERM ^ ;

-- Queues a command. P_REPLACE_PENDING 1 replaces the parameters of a command with the same
-- target and name that nobody has read yet instead of queuing another; NULL or 0 always
-- queues. P_RESERVED is reserved (callers pass NULL).
-- RES_RESULT: 0 queued; 1 a pending command was replaced; 2 refused, target or name empty.
-- RES_CMD_ID: the command's ID (0 when refused).
CREATE PROCEDURE CMD_NEW_2 (
  P_FROM             VARCHAR(64),
  P_FOR              VARCHAR(64),
  P_NAME             VARCHAR(64),
  P_PARAM1           BIGINT,
  P_PARAM2           VARCHAR(1024),
  P_PARAM3           VARCHAR(1024),
  P_REPLACE_PENDING  INTEGER,
  P_RESERVED         INTEGER)
RETURNS (
  RES_RESULT  INTEGER,
  RES_CMD_ID  BIGINT)
AS
BEGIN
  RES_CMD_ID = 0;
  IF (COALESCE(P_FOR, '') = '' OR COALESCE(P_NAME, '') = '') THEN
  BEGIN
    RES_RESULT = 2;
    SUSPEND;
    EXIT;
  END
  RES_RESULT = 0;
  IF (COALESCE(P_REPLACE_PENDING, 0) = 1) THEN
  BEGIN
    SELECT MAX(CMD_ID) FROM COMMAND_QUEUE
      WHERE CMD_FOR = :P_FOR AND CMD_NAME = :P_NAME AND CMD_EXECUTE_COUNT = 0
      INTO :RES_CMD_ID;
    IF (RES_CMD_ID IS NOT NULL) THEN
    BEGIN
      UPDATE COMMAND_QUEUE SET CMD_FROM = :P_FROM, CMD_PARAM1 = :P_PARAM1,
                               CMD_PARAM2 = :P_PARAM2, CMD_PARAM3 = :P_PARAM3,
                               CMD_TIME = GETEXACTTIMESTAMPUTC()
        WHERE CMD_ID = :RES_CMD_ID;
      RES_RESULT = 1;
    END
    ELSE
      RES_CMD_ID = 0;
  END
  IF (RES_RESULT = 0) THEN
  BEGIN
    RES_CMD_ID = NEXT VALUE FOR GEN_COMMAND_QUEUE;
    INSERT INTO COMMAND_QUEUE (CMD_ID, CMD_FROM, CMD_FOR, CMD_NAME, CMD_PARAM1, CMD_PARAM2,
                               CMD_PARAM3, CMD_EXECUTE_COUNT, CMD_TIME)
      VALUES (:RES_CMD_ID, COALESCE(:P_FROM, ''), :P_FOR, :P_NAME, :P_PARAM1, :P_PARAM2,
              :P_PARAM3, 0, GETEXACTTIMESTAMPUTC());
  END
  POST_EVENT 'NEW_CMD_' || LEFT(P_FOR, 64);
  POST_EVENT 'NEW_CMD_ALL';
  SUSPEND;
END^

-- The commands newer than P_LAST_ID for a target: those addressed to it exactly, to
-- "GLOBAL", and, when the target holds '%', those whose target matches it as a LIKE pattern.
-- Commands addressed exactly to the target count as executed once read: each read raises
-- their CMD_EXECUTE_COUNT, and the row shows the count before this read.
CREATE PROCEDURE CMD_GET_ALL (
  P_FOR      VARCHAR(64),
  P_LAST_ID  BIGINT)
RETURNS (
  RES_CMD_ID             BIGINT,
  RES_CMD_FROM           VARCHAR(64),
  RES_CMD_FOR            VARCHAR(64),
  RES_CMD_NAME           VARCHAR(64),
  RES_CMD_EXECUTE_COUNT  INTEGER,
  RES_CMD_PARAM1         BIGINT,
  RES_CMD_PARAM2         VARCHAR(1024),
  RES_CMD_PARAM3         VARCHAR(1024))
AS
BEGIN
  FOR SELECT CMD_ID, CMD_FROM, CMD_FOR, CMD_NAME, CMD_EXECUTE_COUNT, CMD_PARAM1, CMD_PARAM2,
             CMD_PARAM3
        FROM COMMAND_QUEUE
        WHERE CMD_ID > COALESCE(:P_LAST_ID, -1)
          AND (CMD_FOR = :P_FOR OR CMD_FOR = 'GLOBAL'
               OR (POSITION('%' IN :P_FOR) > 0 AND CMD_FOR LIKE :P_FOR))
        ORDER BY CMD_ID
        INTO :RES_CMD_ID, :RES_CMD_FROM, :RES_CMD_FOR, :RES_CMD_NAME, :RES_CMD_EXECUTE_COUNT,
             :RES_CMD_PARAM1, :RES_CMD_PARAM2, :RES_CMD_PARAM3
  DO
  BEGIN
    IF (RES_CMD_FOR = P_FOR) THEN
      UPDATE COMMAND_QUEUE SET CMD_EXECUTE_COUNT = CMD_EXECUTE_COUNT + 1
        WHERE CMD_ID = :RES_CMD_ID;
    SUSPEND;
  END
END^

SET TERM ; ^
