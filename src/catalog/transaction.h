#pragma once
// "BEGIN IMMEDIATE" ... "COMMIT" on the shared catalog connection, with
// "ROLLBACK" when the body fails (its own failure ignored). The write lock is
// taken first, waiting for another writer: a transaction that read first
// could not write once another connection had written since.
#include <type_traits>

#include "catalog/database.h"
#include "core/result.h"

namespace ostrel::catalog {

template <class F>
auto run_transaction(Database& db, F&& body) -> std::invoke_result_t<F> {
  OSTREL_CHECK(db.execute_batch("BEGIN IMMEDIATE"));
  auto result = body();
  if (!result) {
    (void)db.execute_batch("ROLLBACK");
    return result;
  }
  if (auto committed = db.execute_batch("COMMIT"); !committed) {
    // A failed COMMIT may leave the transaction open: end it rather than
    // leave the shared connection inside it.
    if (db.in_transaction()) (void)db.execute_batch("ROLLBACK");
    return std::unexpected(std::move(committed).error());
  }
  return result;
}

}  // namespace ostrel::catalog
