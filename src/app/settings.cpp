/*
 * Keeps the process's one settings object, built with its defaults on first call.
 */
#include "app/settings.hpp"

namespace camrelay {

ServiceSettings& GetServiceSettings() {
    static ServiceSettings s;
    return s;
}

}  // namespace camrelay
