-- The jackpot database: the jackpot levels, their phases and players, the parameters that
-- set the levels up, and the wallet's record of the contributions it counted. Run by isql
-- inside a database just created with DEFAULT CHARACTER SET UTF8; the files are read relative
-- to this one.
INPUT 'common.sql';
INPUT 'jackpot-objects.sql';
INPUT 'jackpot-contributions.sql';
COMMIT;
