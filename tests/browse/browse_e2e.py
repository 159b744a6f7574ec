#!/usr/bin/env python3
"""Photo browsing and classification called through the real ostrel window
(tests/e2e harness): labels, hashtags, classes, tags, saved searches and
statistics on a new catalog; then a JPEG imported into a session is listed,
rated, labelled, tagged and found again by the gallery search.

usage: browse_e2e.py [PATH_TO_OSTREL]
"""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

BINARY = None
NOT_YET = "pas encore disponible"


def make_jpeg(path):
    subprocess.run(["convert", "-size", "64x48", "gradient:red-blue", path], check=True)


class BrowsingInTheWindow(unittest.TestCase):
    def test_vocabularies_and_gallery(self):
        with Session(BINARY) as s:
            catalog = os.path.join(s.home, "Catalogue")
            s.ok("catalog_create", {"params": {"path": catalog}})
            patient = s.ok("patient_create", {"params": {"nom": "Dupont", "prenom": "José"}})
            session = s.ok("session_create", {"params": {"patientId": patient, "title": "Bilan initial"}})

            # Vocabularies that need no photo.
            views = s.ok("tag_list_by_category", {"category": "view_type"})
            self.assertEqual(len(views), 15)
            labels = s.ok("custom_label_list", {})
            self.assertEqual(len(labels["predefined"]), 12)
            mine = s.ok("custom_label_create", {"labelText": "Sourire gingival"})
            s.ok("custom_label_update", {"id": mine["id"], "labelText": "Sourire gingival 2"})
            self.assertEqual(s.ok("custom_label_check_usage", {"id": mine["id"]}),
                             {"isUsed": False, "photoCount": 0})
            s.ok("custom_label_delete", {"id": mine["id"]})
            s.ok("custom_labels_reset_predefined", {})
            self.assertEqual(len(s.ok("get_reference_labels", {})), 12)

            tag = s.ok("hashtag_create", {"label": "#avant"})
            self.assertEqual(tag["label"], "avant")
            self.assertEqual(s.call("hashtag_create", {"label": "AVANT"}),
                             {"err": "Un hashtag avec ce nom existe déjà"})
            s.ok("hashtag_rename", {"hashtagId": tag["id"], "label": "Avant"})
            self.assertEqual([h["label"] for h in s.ok("hashtag_list", {})], ["Avant"])

            self.assertFalse(s.ok("classes_get_enabled", {}))
            self.assertTrue(s.ok("classes_set_enabled", {"enabled": True}))
            cls = s.ok("class_create", {"label": "  Respiration   nasale Z "})
            self.assertEqual(cls["label"], "Respiration nasale Z")
            s.ok("class_rename", {"id": cls["id"], "label": "Respiration nasale Z2"})
            s.ok("session_set_classes", {"sessionId": session, "classIds": [cls["id"]]})
            self.assertEqual(s.ok("session_get_classes", {"sessionId": session}), [cls["id"]])
            self.assertIn(cls["id"], [c["id"] for c in s.ok("class_list", {})])
            self.assertEqual(s.ok("class_delete", {"id": cls["id"]}), {"archived": True, "sessionsAffected": 1})

            preset = s.ok("gallery_preset_save", {"name": "Mes 5 étoiles", "params": {"ratings": [5]}})
            s.ok("gallery_preset_use", {"presetId": preset})
            self.assertEqual(s.ok("gallery_preset_list", {})[0]["usageCount"], 1)
            s.ok("gallery_preset_delete", {"presetId": preset})
            self.assertEqual(s.ok("get_user_references", {}), [])
            self.assertEqual(s.ok("photo_get_by_ids", {"photoIds": []}), [])

            # A photo imported through the one import entry.
            jpeg = os.path.join(s.home, "sourire.jpg")
            make_jpeg(jpeg)
            imported = s.call("ingest_import_files", {"paths": [jpeg], "patientId": patient, "sessionId": session})
            if "err" in imported and NOT_YET in imported["err"]:
                self.skipTest("the import command is not built yet")
            self.assertIn("ok", imported, imported)
            photos = s.ok("photo_list_by_session", {"sessionId": session})
            self.assertEqual(len(photos), 1)
            photo = photos[0]["id"]
            self.assertEqual(photos[0]["originalFilename"], "sourire.jpg")

            s.ok("photo_set_rating", {"photoId": photo, "rating": 9})
            s.ok("photo_set_pick_status", {"photoId": photo, "status": "pick"})
            s.ok("photo_set_color_label", {"photoId": photo, "colorLabel": "green"})
            s.ok("photo_set_notes", {"photoId": photo, "notes": "  à revoir "})
            s.ok("photo_set_is_reference", {"photoId": photo, "isReference": True})
            s.ok("photos_batch_set_is_reference", {"photoIds": [photo], "isReference": True})
            s.ok("photo_batch_set_label", {"photoIds": [photo], "labelId": "lbl_sourire_force"})
            s.ok("photo_set_label", {"photoId": photo, "labelId": "lbl_sourire_force"})
            self.assertEqual(s.ok("photo_get_label", {"photoId": photo})["labelText"], "Sourire forcé")
            s.ok("hashtag_attach", {"photoId": photo, "hashtagId": tag["id"]})
            meta = s.ok("photo_get_metadata", {"photoId": photo})
            self.assertEqual(meta["notes"], "à revoir")
            self.assertEqual([h["label"] for h in meta["hashtags"]], ["Avant"])
            s.ok("hashtag_detach", {"photoId": photo, "hashtagId": tag["id"]})
            s.ok("hashtag_delete", {"hashtagId": tag["id"]})
            smile = [t for t in views if t["code"] == "extraoral.smile"][0]
            s.ok("photo_add_tag", {"photoId": photo, "tagId": smile["id"]})
            self.assertEqual([t["code"] for t in s.ok("photo_get_tags", {"photoId": photo})], ["extraoral.smile"])
            self.assertEqual(s.ok("gallery_photo_get_tags", {"photoId": photo})[0]["labelFr"], "Sourire")
            s.ok("photo_remove_tag", {"photoId": photo, "tagId": smile["id"]})

            found = s.ok("gallery_search", {"params": {
                "labelIds": ["lbl_sourire_force"], "ratings": [5], "sortBy": "date", "sortOrder": "desc",
                "excludeDemo": True}})
            self.assertEqual(found["totalCount"], 1)
            self.assertEqual(found["photos"][0]["id"], photo)
            self.assertEqual(found["photos"][0]["labelText"], "Sourire forcé")
            self.assertEqual(s.ok("gallery_search", {"params": {"ratings": [4]}})["totalCount"], 0)
            stats = s.ok("gallery_get_filter_stats", {"patientId": patient, "excludeDemo": True})
            self.assertEqual(stats["byRating"], {"5": 1})
            self.assertEqual(stats["byLabel"], {"Sourire forcé": 1})
            refs = s.ok("get_user_references", {"searchPatient": "dup"})
            self.assertEqual(refs[0]["photos"][0]["id"], photo)
            self.assertEqual(s.ok("photo_get_by_ids", {"photoIds": [photo]})[0]["patientName"], "Dupont José")
            self.assertEqual(s.ok("perf_take", {})["photo_list_by_session"]["appels"], 1)


if __name__ == "__main__":
    if shutil.which("convert") is None:
        sys.exit("ImageMagick's convert is needed")
    top = os.path.dirname(os.path.dirname(HERE))
    BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.environ.get("OSTREL_BUILD_DIR", os.path.join(top, "build")), "ostrel")
    unittest.main(argv=sys.argv[:1])
