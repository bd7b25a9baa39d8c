#pragma once
// The two kinds of store behind open_store.

#include <memory>
#include <string>

#include "server/store.hpp"

namespace vorn::server {

std::unique_ptr<Store> open_sqlite_store(const std::string& path, const std::string& instance);
std::unique_ptr<Store> open_postgres_store(const std::string& uri, const std::string& instance);

}  // namespace vorn::server
