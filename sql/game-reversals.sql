-- The CREDIT_TRANSFERS rows that a reversal of the wallet took back, each with a row of that
-- reversal, committed with it. A reversal leaves out a row found here (as it leaves out a row
-- that a "RB_" marker names), so the database itself refuses a second reversal of the same
-- money, whatever the wallet's memory or store knew when it ran; the key makes two at once
-- impossible. A database made before this table gets it from scripts/create-databases.sh.
CREATE TABLE NANO_REVERSED_ROWS (
  CT_ID     BIGINT NOT NULL,
  BY_CT_ID  BIGINT NOT NULL,
  CONSTRAINT PK_NANO_REVERSED_ROWS PRIMARY KEY (CT_ID)
);
