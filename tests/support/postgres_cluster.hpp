#pragma once
// A private PostgreSQL cluster for a test program: Debian's binaries make it in a temporary folder
// and run it as the `postgres` user (PostgreSQL refuses to run as root), listening only on a Unix
// socket in that folder; it is stopped and removed when the object goes.

#include <filesystem>
#include <string>

namespace vorn::test {

class PostgresCluster {
public:
    // Empty when this machine cannot run one (no binaries, not root); `why_not` then says why.
    static PostgresCluster* shared();
    static std::string why_not();

    ~PostgresCluster();
    // A new, empty database in the cluster, as a postgresql:// URI.
    std::string new_database();
    // Runs one statement (through libpq) and returns the first column of the first row, or "".
    std::string query(const std::string& uri, const std::string& sql);

private:
    PostgresCluster() = default;
    bool start(std::string& why);
    std::filesystem::path dir_;
    int port_ = 0;
    int databases_ = 0;
};

}  // namespace vorn::test
