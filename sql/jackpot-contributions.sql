-- The jackpot contributions the wallet counted: a row naming each, committed in the
-- contribution's own transaction, so that whether a contribution was counted can be asked
-- afterwards (a contribution kept across a stop, or one whose commit went unanswered), and a
-- second run of one the database counted already is refused by the key. The wallet removes a
-- row once nothing of its own names that contribution any more. A database made before this
-- table gets it from scripts/create-databases.sh.
CREATE TABLE NANO_JACKPOT_CONTRIBUTIONS (
  CONTRIBUTION_ID  VARCHAR(64) NOT NULL,
  CONSTRAINT PK_NANO_JACKPOT_CONTRIBUTIONS PRIMARY KEY (CONTRIBUTION_ID)
);
