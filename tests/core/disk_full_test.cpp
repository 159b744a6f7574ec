/*
 * Checks how storage failures become texts for the user: a full disk or quota gives one fixed
 * text, a busy catalog another, and other errors keep the caller's wording. These texts pass
 * between layers as plain strings, so the tests build one, put a handler's context before it and
 * expect it to be recognised and taken out again. A change of wording therefore concerns the
 * recognising functions as well as the building ones.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/disk_full.h"

namespace ostrel {
namespace {

TEST(DiskFull, FullAndQuotaCountOthersKeepTheirText) {
  struct Case {
    int err;
    bool full;
  };
  // 0 is the code for no error and must not count as full either.
  for (const auto& c : {Case{ENOSPC, true}, Case{EDQUOT, true}, Case{EIO, false}, Case{EACCES, false},
                        Case{EROFS, false}, Case{0, false}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(is_disk_full(c.err), c.full);
    // The same number has to be recognised in both standard categories, as an error_code may carry
    // either one.
    EXPECT_EQ(is_disk_full(std::error_code(c.err, std::system_category())), c.full);
    EXPECT_EQ(is_disk_full(std::error_code(c.err, std::generic_category())), c.full);
    const std::string text = write_failure_text(c.err, "/srv/Cabinet", "IMG_0012.JPG", "autre texte");
    EXPECT_EQ(text, c.full ? "Disque plein : plus de place sur le disque de « /srv/Cabinet » pour « IMG_0012.JPG »"
                           : "autre texte");
    // Recognition has to agree with the code the text was made from, so the fallback must not pass
    // for a full disk.
    EXPECT_EQ(is_disk_full_text(text), c.full);
  }
  EXPECT_EQ(disk_full_text("/srv/Cabinet"), "Disque plein : plus de place sur le disque de « /srv/Cabinet »");
}

TEST(DiskFull, LowerLayerTextsAreToldForTheUsersFolderAndPhoto) {
  const std::string low = disk_full_text("/srv/Cabinet/p1/s1/.staging");
  // The staging folder named by the lower layer is replaced by the folder given here, and the
  // photo's name is added.
  EXPECT_EQ(disk_full_for(low, "/srv/Cabinet/p1/s1", "bouche.jpg"),
            "Disque plein : plus de place sur le disque de « /srv/Cabinet/p1/s1 » pour « bouche.jpg »");
  EXPECT_EQ(disk_full_for("Écriture impossible de /x: Permission denied", "/srv", "a.jpg"),
            "Écriture impossible de /x: Permission denied");
  // A handler's context before a disk-full text goes; other texts stay whole.
  EXPECT_EQ(storage_text_alone("Erreur mise à jour photo ph1: " + low), low);
  EXPECT_EQ(storage_text_alone(low), low);
  // The context stays because what follows it is not one of the known storage texts.
  EXPECT_EQ(storage_text_alone("Erreur mise à jour: UNIQUE constraint failed: photos.id"),
            "Erreur mise à jour: UNIQUE constraint failed: photos.id");
  // A folder name that is not UTF-8 stays readable.
  EXPECT_EQ(disk_full_text(std::filesystem::path("/srv/\xff"), "a.jpg"),
            "Disque plein : plus de place sur le disque de « /srv/\xef\xbf\xbd » pour « a.jpg »");
}

// A catalog held by another program is told in one French text too, alone
// whatever context a handler put before it.
TEST(DiskFull, ABusyCatalogIsToldAloneLikeAFullDisk) {
  const std::string busy = catalog_busy_text("/srv/Cabinet");
  EXPECT_EQ(busy, "Catalogue occupé : la base du catalogue « /srv/Cabinet » est utilisée par un autre programme, "
                  "réessayez dans un instant");
  // An empty path drops the quoted folder, leaving no empty quotes behind.
  EXPECT_EQ(catalog_busy_text({}),
            "Catalogue occupé : la base du catalogue est utilisée par un autre programme, réessayez dans un instant");
  EXPECT_TRUE(is_catalog_busy_text(busy));
  // The two kinds must stay distinct, in both directions.
  EXPECT_FALSE(is_disk_full_text(busy));
  EXPECT_FALSE(is_catalog_busy_text(disk_full_text("/srv/Cabinet")));
  EXPECT_EQ(storage_text_alone("Erreur mise à jour: " + busy), busy);
  EXPECT_EQ(storage_text_alone("Erreur création patient: " + busy), busy);
  EXPECT_EQ(storage_text_alone(busy), busy);
}

}  // namespace
}  // namespace ostrel
