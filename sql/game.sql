-- The game database: parameters, counters and credit transfers, money records, the
-- instance registry, the game log and open games, the command queue and message texts,
-- and the jackpot's objects: by default the wallet keeps its jackpot levels here (a
-- jackpot may also live in a database of its own, jackpot.sql). Run by isql inside a
-- database just created with DEFAULT CHARACTER SET UTF8; the files are read relative to
-- this one.
--
-- Procedures that callers run with EXECUTE PROCEDURE return nothing: soci cannot run
-- EXECUTE PROCEDURE on a procedure with output values. Procedures that callers read with
-- SELECT ... FROM end with SUSPEND, or the SELECT gets no row.
INPUT 'common.sql';
INPUT 'game-counters.sql';
INPUT 'game-pending.sql';
INPUT 'game-reversals.sql';
INPUT 'game-registry.sql';
INPUT 'game-log.sql';
INPUT 'game-commands.sql';
INPUT 'game-languages.sql';
INPUT 'game-maintenance.sql';
INPUT 'jackpot-objects.sql';
INPUT 'jackpot-contributions.sql';

-- The machine's name when the database has no SYM_NODE table: the house account of the
-- wallet's game transfers. An operator may change it before the first game.
INSERT INTO CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE, ATTR_CAPTION,
                           ATTR_DESCRIPTION, ATTR_LANG_ID, LAST_CHANGE)
  VALUES ('GLOBAL', 'DORERUDA_NAME', 'DORERUDA', 'Machine name',
          'The name of this machine in the game database', 11, GETEXACTTIMESTAMPUTC());
COMMIT;
