#pragma once
// The managed catalog state: the one open catalog of the process behind one
// mutex. Commands lock it for their SQL and release it before long work.
#include <optional>
#include <string_view>
#include <utility>

#include "catalog/catalog_manager.h"
#include "core/poison_mutex.h"
#include "core/result.h"

namespace ostrel {

// What the catalog commands answer when no catalog is open.
inline constexpr std::string_view kCatalogNotOpen = "Catalogue non ouvert";
// The same for office-server sync and case sending.
inline constexpr std::string_view kNoCatalogOpen = "Aucun catalogue ouvert.";

struct CatalogState {
  PoisonMutex<std::optional<catalog::CatalogManager>> catalog;
};

// The open catalog, locked for as long as the guard lives.
class OpenCatalog {
 public:
  using Guard = PoisonMutex<std::optional<catalog::CatalogManager>>::Guard;

  catalog::CatalogManager& operator*() const { return **guard_; }
  catalog::CatalogManager* operator->() const { return &**guard_; }
  catalog::Database& db() const { return (**guard_).db(); }
  // Unlocks early.
  void release() { guard_.release(); }

 private:
  friend Result<OpenCatalog> lock_open_catalog(CatalogState&, std::string_view);
  explicit OpenCatalog(Guard guard) : guard_(std::move(guard)) {}
  Guard guard_;
};

// Locks the state and hands out the open catalog. Errors: the poisoned-lock
// text, or `not_open` when no catalog is open (the lock is then released).
Result<OpenCatalog> lock_open_catalog(CatalogState& state, std::string_view not_open = kCatalogNotOpen);

}  // namespace ostrel
