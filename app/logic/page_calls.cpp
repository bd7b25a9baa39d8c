#include "app/logic/page_calls.hpp"

#include <filesystem>
#include <new>

#include "vorn/error.hpp"

namespace tavrin {

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const vorn::Error& e) {
        return e.display();
    } catch (const vorn::Json::out_of_range& e) {
        return std::string("KeyError: ") + e.what();
    } catch (const vorn::Json::type_error& e) {
        return std::string("TypeError: ") + e.what();
    } catch (const vorn::Json::parse_error& e) {
        return std::string("JSONDecodeError: ") + e.what();
    } catch (const std::filesystem::filesystem_error& e) {
        return std::string("OSError: ") + e.what();
    } catch (const std::bad_alloc& e) {
        return std::string("MemoryError: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("RuntimeError: ") + e.what();
    } catch (...) {
        return "RuntimeError: unknown failure";
    }
}

bool truthy(const vorn::Json* value) {
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0.0;
    if (value->is_string()) return !value->get_ref<const std::string&>().empty();
    return !value->empty();
}

}  // namespace tavrin
