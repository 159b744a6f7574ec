-- What an earlier build of this release ran as schema step 59 (the change
-- notes of the sessions-by-specialty listing), kept to build such catalogs
-- in tests.
CREATE TABLE IF NOT EXISTS specialty_listing_changes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    key TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_prune AFTER INSERT ON specialty_listing_changes
WHEN NEW.seq % 1000 = 0
BEGIN
    DELETE FROM specialty_listing_changes WHERE seq <= NEW.seq - 5000;
END;

CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_session_insert AFTER INSERT ON sessions
WHEN NEW.specialty_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) VALUES ('s', NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_session_update
AFTER UPDATE OF id, patient_id, title, captured_at, created_at, specialty_id, scenario_id, deleted_at ON sessions
WHEN OLD.specialty_id IS NOT NULL OR NEW.specialty_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) VALUES ('s', OLD.id);
    INSERT INTO specialty_listing_changes (kind, key) SELECT 's', NEW.id WHERE NEW.id IS NOT OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_session_delete AFTER DELETE ON sessions
WHEN OLD.specialty_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) VALUES ('s', OLD.id);
END;

CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_patient_insert AFTER INSERT ON patients
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) VALUES ('p', NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_patient_update
AFTER UPDATE OF id, nom, prenom, date_naissance, deleted_at ON patients
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) VALUES ('p', OLD.id);
    INSERT INTO specialty_listing_changes (kind, key) SELECT 'p', NEW.id WHERE NEW.id IS NOT OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_patient_delete AFTER DELETE ON patients
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) VALUES ('p', OLD.id);
END;

CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_photo_insert AFTER INSERT ON photos
WHEN NEW.session_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) VALUES ('s', NEW.session_id);
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_photo_update
AFTER UPDATE OF session_id, captured_at_exif, created_at, deleted_at ON photos
WHEN OLD.session_id IS NOT NULL OR NEW.session_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) SELECT 's', OLD.session_id WHERE OLD.session_id IS NOT NULL;
    INSERT INTO specialty_listing_changes (kind, key)
        SELECT 's', NEW.session_id WHERE NEW.session_id IS NOT NULL AND NEW.session_id IS NOT OLD.session_id;
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_photo_delete AFTER DELETE ON photos
WHEN OLD.session_id IS NOT NULL
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) VALUES ('s', OLD.session_id);
END;

CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_scenario_insert AFTER INSERT ON shooting_scenarios
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) VALUES ('x', NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_scenario_update AFTER UPDATE OF id ON shooting_scenarios
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) VALUES ('x', OLD.id);
    INSERT INTO specialty_listing_changes (kind, key) SELECT 'x', NEW.id WHERE NEW.id IS NOT OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS trg_specialty_listing_scenario_delete AFTER DELETE ON shooting_scenarios
BEGIN
    INSERT INTO specialty_listing_changes (kind, key) VALUES ('x', OLD.id);
END;
INSERT OR IGNORE INTO schema_version (version) VALUES (59);
