#pragma once
// The built-in vocabularies written into a catalog: the system tags (once,
// when a catalog is created) and the predefined custom labels (at every
// opening and creation).
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ostrel::catalog {

class Database;

struct SystemTag {
  std::string_view category;
  std::string_view code;
  std::string_view label_fr;
  std::string_view label_en;
  std::string_view parent_code;  // empty: no parent
  int display_order;
  bool is_ai_detectable;
};

// The 47 system tags, in vocabulary order.
std::span<const SystemTag> system_tags();

// When no tag has is_system = 1, inserts the vocabulary (random UUID ids,
// parents resolved by code, sync_status 'synced'). First error returned.
Status seed_system_tags(Database& db);

struct PredefinedLabel {
  std::string_view id;
  std::string_view label_text;
  std::string_view image_file;
  std::string_view group;
};

// PREDEFINED_LABELS: the twelve built-in labels, in order.
std::span<const PredefinedLabel> predefined_labels();

// "reference_images/proxy/" followed by the label's image file.
std::string reference_image_path(const PredefinedLabel& label);

// Inserts the predefined labels that are missing and puts right the path,
// group and predefined flag of those present; an entry whose text is held
// by another row is left alone. First error returned.
Status seed_custom_labels(Database& db);

}  // namespace ostrel::catalog
