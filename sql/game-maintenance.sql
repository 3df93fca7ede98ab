-- Keeps every generator of the game database above the IDs its table already holds, so that
-- a generator set back (the wallet's RAM clear sets some to 10) never hands out an ID in use.
-- GEN_ID with a delta changes a generator outside transaction control, as SET GENERATOR does.
SET TERM ^ ;
CREATE PROCEDURE FIX_GENERATORS
AS
DECLARE VARIABLE V_MAX BIGINT;
DECLARE VARIABLE V_NOW BIGINT;
BEGIN
  SELECT COALESCE(MAX(CT_ID), 0) FROM CREDIT_TRANSFERS INTO :V_MAX;
  V_NOW = GEN_ID(GEN_CREDIT_TRANSFERS, 0);
  IF (V_MAX > V_NOW) THEN V_NOW = GEN_ID(GEN_CREDIT_TRANSFERS, V_MAX - V_NOW);

  SELECT COALESCE(MAX(MON_ID), 0) FROM MONETARY INTO :V_MAX;
  V_NOW = GEN_ID(GEN_MONETARY, 0);
  IF (V_MAX > V_NOW) THEN V_NOW = GEN_ID(GEN_MONETARY, V_MAX - V_NOW);

  SELECT COALESCE(MAX(GAME_ID), 0) FROM GAMES INTO :V_MAX;
  V_NOW = GEN_ID(GEN_GAME_ID, 0);
  IF (V_MAX > V_NOW) THEN V_NOW = GEN_ID(GEN_GAME_ID, V_MAX - V_NOW);

  SELECT COALESCE(MAX(LOG_ID), 0) FROM LOG INTO :V_MAX;
  V_NOW = GEN_ID(GEN_LOG, 0);
  IF (V_MAX > V_NOW) THEN V_NOW = GEN_ID(GEN_LOG, V_MAX - V_NOW);

  SELECT COALESCE(MAX(CMD_ID), 0) FROM COMMAND_QUEUE INTO :V_MAX;
  V_NOW = GEN_ID(GEN_COMMAND_QUEUE, 0);
  IF (V_MAX > V_NOW) THEN V_NOW = GEN_ID(GEN_COMMAND_QUEUE, V_MAX - V_NOW);

  SELECT COALESCE(MAX(LOG_ID), 0) FROM CONFIGURATION_LOG INTO :V_MAX;
  V_NOW = GEN_ID(GEN_CONFIGURATION_LOG, 0);
  IF (V_MAX > V_NOW) THEN V_NOW = GEN_ID(GEN_CONFIGURATION_LOG, V_MAX - V_NOW);
END^

-- The wallet's RAM clear runs "execute procedure J_RESET(?)" here for LEVEL1 to LEVEL4, so
-- this J_RESET returns nothing (see game.sql). The levels live in the jackpot database,
-- whose own J_RESET resets them and reports RES_RESULT and RES_CAPTION; the game database
-- keeps no level state, so there is nothing to reset here.
CREATE PROCEDURE J_RESET (
  P_JACKPOT_ID  VARCHAR(64))
AS
BEGIN
END^
SET TERM ; ^
