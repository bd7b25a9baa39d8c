#include "server/store.hpp"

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
    std::string out = location;
    const size_t start = out.find("://") + 3;
    const size_t end = out.find_first_of("/?", start);
    const size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) {
        const size_t colon = out.find(':', start);
        if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
    }
    if (const size_t query = out.find('?'); query != std::string::npos) {
        std::string kept;
        size_t from = query + 1;
        while (from <= out.size()) {
            size_t amp = out.find('&', from);
            if (amp == std::string::npos) amp = out.size();
            const std::string param = out.substr(from, amp - from);
            if (!param.empty() && !param.starts_with("password=")) kept += (kept.empty() ? "" : "&") + param;
            from = amp + 1;
        }
        out.erase(query);
        if (!kept.empty()) out += "?" + kept;
    }
    return out;
}

}  // namespace vorn::server
