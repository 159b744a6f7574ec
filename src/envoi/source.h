#pragma once
// The catalog as the composer's row source: the replicated columns of one
// row, or of a photo's edit events, as JSON objects.
#include <map>
#include <string>
#include <vector>

#include "envoi/composer.h"

namespace ostrel::catalog {
class Database;
}

namespace ostrel::envoi {

// Borrows the connection: the caller holds the catalog lock meanwhile.
class SourceCatalogue : public Source {
 public:
  explicit SourceCatalogue(catalog::Database& db) : db_(db) {}
  Result<std::vector<std::string>> colonnes(std::string_view table);
  Result<std::optional<Json>> ligne(std::string_view table, std::string_view id) override;
  Result<std::vector<Json>> journal(std::string_view photo_id) override;

 private:
  catalog::Database& db_;
  std::map<std::string, std::vector<std::string>, std::less<>> cache_;
};

}  // namespace ostrel::envoi
