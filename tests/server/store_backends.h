// The databases the store's suite runs on: SQLite in a temporary root, and a PostgreSQL server
// of the test program's own, started on first use and stopped when the program ends.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"

namespace qrv::server::test {

enum class Backend { kSqlite, kPostgres };

// A fresh, empty database of the backend: "" (SQLite in the root) or a postgresql:// URL on
// 127.0.0.1. Fails the current test when PostgreSQL cannot be started.
std::string FreshDatabase(Backend backend);

// The test program's PostgreSQL server stopped (fast: its connections are terminated) and started
// again on the same port and data; false when it could not be.
bool StopPostgres();
bool StartPostgres();

// A fresh database of the backend (its URL in `database`) and the store over it in `root`; null,
// with the test failed, when either cannot be had.
std::unique_ptr<Store> OpenFreshStore(Backend backend, const std::filesystem::path& root, std::string* database);

// The backend in a parameterised case's name: Backends/Suite.Case/SQLite or .../PostgreSQL.
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "SQLite" : "PostgreSQL";
}

}  // namespace qrv::server::test
