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
  for (const auto& c : {Case{ENOSPC, true}, Case{EDQUOT, true}, Case{EIO, false}, Case{EACCES, false},
                        Case{EROFS, false}, Case{0, false}}) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(is_disk_full(c.err), c.full);
    EXPECT_EQ(is_disk_full(std::error_code(c.err, std::system_category())), c.full);
    EXPECT_EQ(is_disk_full(std::error_code(c.err, std::generic_category())), c.full);
    const std::string text = write_failure_text(c.err, "/srv/Cabinet", "IMG_0012.JPG", "autre texte");
    EXPECT_EQ(text, c.full ? "Disque plein : plus de place sur le disque de « /srv/Cabinet » pour « IMG_0012.JPG »"
                           : "autre texte");
    EXPECT_EQ(is_disk_full_text(text), c.full);
  }
  EXPECT_EQ(disk_full_text("/srv/Cabinet"), "Disque plein : plus de place sur le disque de « /srv/Cabinet »");
}

TEST(DiskFull, LowerLayerTextsAreToldForTheUsersFolderAndPhoto) {
  const std::string low = disk_full_text("/srv/Cabinet/p1/s1/.staging");
  EXPECT_EQ(disk_full_for(low, "/srv/Cabinet/p1/s1", "bouche.jpg"),
            "Disque plein : plus de place sur le disque de « /srv/Cabinet/p1/s1 » pour « bouche.jpg »");
  EXPECT_EQ(disk_full_for("Écriture impossible de /x: Permission denied", "/srv", "a.jpg"),
            "Écriture impossible de /x: Permission denied");
  // A handler's context before a disk-full text goes; other texts stay whole.
  EXPECT_EQ(disk_full_alone("Erreur mise à jour photo ph1: " + low), low);
  EXPECT_EQ(disk_full_alone(low), low);
  EXPECT_EQ(disk_full_alone("Erreur mise à jour: UNIQUE constraint failed: photos.id"),
            "Erreur mise à jour: UNIQUE constraint failed: photos.id");
  // A folder name that is not UTF-8 stays readable.
  EXPECT_EQ(disk_full_text(std::filesystem::path("/srv/\xff"), "a.jpg"),
            "Disque plein : plus de place sur le disque de « /srv/\xef\xbf\xbd » pour « a.jpg »");
}

}  // namespace
}  // namespace ostrel
