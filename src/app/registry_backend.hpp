#pragma once
// Where the camera registry is kept besides memory: the API hands every
// change to the backend, which answers only once the change is durable.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class IpcManage;

// One change of one API request. A delete with id "*" removes every camera.
struct RegistryChange {
    enum class Kind { Add, Del };
    Kind kind;
    std::string id;
    std::string url;  // Add only
};

class RegistryBackend {
public:
    virtual ~RegistryBackend() = default;

    // Makes the changes of one request durable, all or none, and brings
    // the relay's own registry `local` in line with them. An error means
    // nothing was changed; its text is for the client.
    virtual Task<Error> Apply(std::vector<RegistryChange> changes, IpcManage& local) = 0;

    // The JSON records the API lists for `id` ("" for all), when the
    // backend knows more cameras than the relay pulls; nullopt: list the
    // relay's own registry.
    virtual std::optional<std::vector<std::string>> QueryJSON(const std::string& id) const {
        (void)id;
        return std::nullopt;
    }
    // The number of cameras the API reports, or nullopt for the relay's own.
    virtual std::optional<int64_t> Count() const { return std::nullopt; }
    // Whether `id` is registered anywhere the backend knows of, also where
    // another relay pulls it: its path is then no sender's to publish here.
    virtual bool Registered(const std::string& id) const {
        (void)id;
        return false;
    }
};

}  // namespace camrelay
