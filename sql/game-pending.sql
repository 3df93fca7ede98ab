-- The wallet's record of a transfer (its transaction id and stored form), committed with the
-- transfer's rows so that the record survives whatever happens to the wallet's own store
-- before that store has it on disk; the wallet removes a row once it has. A database made
-- before this table gets it from scripts/create-databases.sh.
CREATE TABLE NANO_PENDING_TRANSFERS (
  TRID    BIGINT NOT NULL,
  RECORD  VARCHAR(32000) CHARACTER SET OCTETS NOT NULL,
  CONSTRAINT PK_NANO_PENDING_TRANSFERS PRIMARY KEY (TRID)
);
