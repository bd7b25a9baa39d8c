#include "server/store.hpp"

#include <regex>

#include "server/store_internal.hpp"

namespace vorn::server {

namespace {

bool is_postgres(const std::string& location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

}  // namespace

std::unique_ptr<Store> open_store(const std::string& location, const std::string& instance) {
    if (is_postgres(location)) return open_postgres_store(location, instance);
    return open_sqlite_store(location, instance);
}

std::string describe_location(const std::string& location) {
    if (!is_postgres(location)) return location;
    // postgresql://user:secret@host/db?password=secret -> postgresql://user@host/db
    static const std::regex user_password(R"(^(postgres(ql)?://[^:/@?]*):[^@/?]*@)");
    static const std::regex password_param(R"(([?&])password=[^&]*&?)");
    std::string out = std::regex_replace(location, user_password, "$1@");
    out = std::regex_replace(out, password_param, "$1");
    while (!out.empty() && (out.back() == '&' || out.back() == '?')) out.pop_back();
    return out;
}

}  // namespace vorn::server
