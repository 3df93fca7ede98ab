-- The jackpot database: the jackpot levels, their phases and players, and the parameters
-- that set the levels up. Run by isql inside a database just created with
-- DEFAULT CHARACTER SET UTF8; the files are read relative to this one.
INPUT 'common.sql';
INPUT 'jackpot-objects.sql';
COMMIT;
