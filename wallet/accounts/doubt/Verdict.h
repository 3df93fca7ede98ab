#pragma once

// Whether work's commit happened, in the words every part of the wallet uses for it: a job
// that tells how it ended, the owner of work in doubt that judges what a lost answer left
// (CommitsInDoubt.h), and whoever follows either. The results the wallet's face answers with
// (Wallet.h) name the same "in doubt" InDoubt.
enum class EVerdict
{
  // Its commit succeeded, or its rows (or the row that names it) are seen committed.
  Committed,
  // Nothing of it was or ever will be committed: rolled back, never run, or not found once no
  // lost commit can land any more.
  NeverCommitted,
  // Its commit was sent and no answer came, and nobody can say yet whether it happened: it may
  // still land, or the database could not be asked. It stays in doubt, holding what it touches.
  InDoubt,
  // Its rows tell neither as they were recorded: left for the operator.
  LeftForOperator,
};
