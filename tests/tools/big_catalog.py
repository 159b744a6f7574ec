#!/usr/bin/env python3
"""A large practice's catalog in a few seconds: patients, sessions (most with
a specialty) and photo rows written straight into a catalog the program has
created (its schema and seeds are the program's own), with Python's sqlite3.
Photo rows have no files: the home page and the listings read rows only.

    from big_catalog import fill
    fill("/path/Catalogue/catalog.db", patients=10000, sessions=50000, photos=100000)

    tests/tools/big_catalog.py CATALOG.db [--patients N] [--sessions N] [--photos N]

Everything is deterministic. Patient `big-{n}` is named from NOMS/PRENOMS
(accented names among them); `accent_patient()` names one patient whose
folded name is unique, for searches that must find it without accents."""
import argparse
import random
import sqlite3

NOMS = ["Lefèvre", "Martin", "Bernard", "Dubois", "Thomas", "Robert", "Richard", "Petit", "Durand", "Leroy", "Moreau",
        "Simon", "Laurent", "Lefebvre", "Michel", "Garcia", "David", "Bertrand", "Roux", "Vincent", "Fournier", "Morel",
        "Girard", "André", "Mercier", "Dupont", "Lambert", "Bonnet", "François", "Martinez", "Legrand", "Garnier", "Faure",
        "Rousseau", "Blanc", "Guérin", "Muller", "Henry", "Roussel", "Nicolas", "Perrin", "Morin", "Mathieu", "Clément",
        "Gauthier", "Dumont", "Lopez", "Fontaine", "Chevalier", "Robin"]
PRENOMS = ["Hélène", "Zoé", "Éloïse", "Jérôme", "Léa", "Chloé", "Noé", "Maël", "Anaïs", "Gaël", "Inès", "Théo", "Lucie",
           "Hugo", "Clément", "Océane", "Agnès", "Benoît", "Cécile", "Françoise"]
TITLES = ["Bilan initial", "Suivi 3 mois", "Contrôle", "Bilan ortho", "Prise de teinte", "Pose implant", "Détartrage",
          "Urgence"]
SPECS = ["ortho", "implanto", "esthetique", "endo", "paro", "proth", "conserv", "chir"]


def patient_name(n):
    nom = NOMS[n % len(NOMS)] + (f" {n // len(NOMS)}" if n >= len(NOMS) else "")
    return nom, PRENOMS[(n * 7) % len(PRENOMS)]


def accent_patient():
    """(id, nom, prenom) of the one patient named "Ségolène Bérénice-Àlvarez"."""
    return "big-accent", "Bérénice-Àlvarez", "Ségolène"


def fill(db_path, patients=10000, sessions=50000, photos=0, seed=7):
    """Adds the rows in one transaction; answers the counts written."""
    rnd = random.Random(seed)
    con = sqlite3.connect(db_path)
    try:
        cur = con.cursor()
        cur.execute("BEGIN")
        prows = []
        for n in range(patients):
            nom, prenom = patient_name(n)
            prows.append((f"big-{n}", nom, prenom, f"19{40 + n % 60:02d}-0{1 + n % 9}-1{n % 9}",
                          f"2020-01-01 08:{n % 60:02d}:00"))
        aid, anom, aprenom = accent_patient()
        prows.append((aid, anom, aprenom, "1985-04-12", "2020-01-01 08:00:00"))
        cur.executemany("INSERT INTO patients (id, nom, prenom, date_naissance, created_at, updated_at, sync_status) "
                        "VALUES (?, ?, ?, ?, ?, ?5, 'synced')", prows)
        srows = []
        for k in range(sessions):
            pid = f"big-{k % patients}" if patients else aid
            day = 1 + (k * 13) % 2500
            when = f"20{17 + day // 365:02d}-{1 + (day // 31) % 12:02d}-{1 + day % 28:02d} {8 + k % 10:02d}:{k % 60:02d}:00"
            spec = None if k % 10 == 9 else SPECS[rnd.randrange(len(SPECS))]
            srows.append((f"bs-{k}", pid, f"{TITLES[k % len(TITLES)]} {k % 97}", when, when, spec))
        srows.append(("bs-accent", aid, "Bilan ortho", "2024-03-01 09:00:00", "2024-03-01 09:00:00", "ortho"))
        cur.executemany("INSERT INTO sessions (id, patient_id, title, captured_at, created_at, updated_at, "
                        "specialty_id, sync_status) VALUES (?, ?, ?, ?, ?, ?5, ?6, 'synced')", srows)
        frows = []
        for f in range(photos):
            sid = f"bs-{(f * 7919) % sessions}" if sessions else "bs-accent"
            taken = f"2024:{1 + f % 12:02d}:{1 + f % 28:02d} 10:{f % 60:02d}:00"
            frows.append((f"bp-{f}", sid, f"/nowhere/IMG_{f}.JPG", taken))
        cur.executemany("INSERT INTO photos (id, session_id, raw_path, captured_at_exif, sync_status) "
                        "VALUES (?, ?, ?, ?, 'synced')", frows)
        con.commit()
    finally:
        con.close()
    return {"patients": len(prows), "sessions": len(srows), "photos": photos}


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("db")
    ap.add_argument("--patients", type=int, default=10000)
    ap.add_argument("--sessions", type=int, default=50000)
    ap.add_argument("--photos", type=int, default=0)
    o = ap.parse_args()
    print(fill(o.db, o.patients, o.sessions, o.photos))
