-- The rights of the programs' database user, given on every database the programs use.
-- PROGRAMS_USER stands for the user's name: scripts/create-databases.sh (and the tests'
-- databases) put it in before the script runs. The user gets the data rights on every object
-- and may set generators back (the wallet's RAM clear does), but owns nothing and changes no
-- structure.
SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE VARIABLE N VARCHAR(63);
BEGIN
  FOR SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS
        WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 INTO :N DO
    EXECUTE STATEMENT 'GRANT SELECT, INSERT, UPDATE, DELETE ON "' || N || '" TO USER PROGRAMS_USER';
  FOR SELECT TRIM(RDB$PROCEDURE_NAME) FROM RDB$PROCEDURES
        WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 INTO :N DO
    EXECUTE STATEMENT 'GRANT EXECUTE ON PROCEDURE "' || N || '" TO USER PROGRAMS_USER';
  FOR SELECT TRIM(RDB$FUNCTION_NAME) FROM RDB$FUNCTIONS
        WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 INTO :N DO
    EXECUTE STATEMENT 'GRANT EXECUTE ON FUNCTION "' || N || '" TO USER PROGRAMS_USER';
  FOR SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS
        WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 INTO :N DO
    EXECUTE STATEMENT 'GRANT USAGE ON SEQUENCE "' || N || '" TO USER PROGRAMS_USER';
END^
SET TERM ; ^
GRANT ALTER ANY SEQUENCE TO USER PROGRAMS_USER;
-- A connection whose link went silent leaves its attachment on the server, with its open
-- transaction, until the server's own time-outs find it dead: a commit of it still on its way
-- may land meanwhile. The programs end such an attachment from their new connection, and a
-- user sees (and so ends) only attachments of its own.
GRANT DELETE ON MON$ATTACHMENTS TO USER PROGRAMS_USER;
COMMIT;
