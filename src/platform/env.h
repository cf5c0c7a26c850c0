#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// Environment variables as the product reads them. A set but empty variable is "" (present).
class Env {
public:
    virtual ~Env() = default;
    virtual std::optional<std::string> get(std::string_view name) const = 0;
    // The whole block, for building a child's environment explicitly.
    virtual std::map<std::string, std::string> all() const = 0;
};

// The live process environment. The program never calls setenv once threads run.
const Env& process_env();

// Sets a variable in the environment as process_env() reports it, and therefore in the block built
// for every child started later; the C library's own environment is left alone, since setenv is
// unsafe while other threads run.
void export_variable(const std::string& name, const std::string& value);
// Sets a variable in the C library's environment for the libraries of this process that read it,
// unless the user set it already; a value set here is never handed to a child (process_env()
// leaves it out). Only while no other thread runs (setenv).
void set_process_only_variable(const std::string& name, const std::string& value);

// An environment a test fills in.
class FakeEnv : public Env {
public:
    FakeEnv() = default;
    FakeEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
    std::optional<std::string> get(std::string_view name) const override;
    std::map<std::string, std::string> all() const override;
    void set(std::string name, std::string value);
    void unset(const std::string& name);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> vars_;
};

}  // namespace tarnwick::platform
