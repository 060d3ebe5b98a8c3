// Helpers for the base platform tests: a throw-away profile and a second process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_host.h"
#include "windows.h"
#include "temp_dir.h"

// Sets MORVELL_HOME to a fresh mkdtemp directory and removes it afterwards.
class TempHome {
public:
    TempHome() {
        std::string tmpl_path = morvell::test::TempPattern("morvell-base");
        char* tmpl = tmpl_path.data();
        const char* d = ::mkdtemp(tmpl);
        if (d == nullptr) std::abort();
        dir_ = d;
        const char* old = std::getenv("MORVELL_HOME");
        had_old_ = old != nullptr;
        if (had_old_) old_ = old;
        ::setenv("MORVELL_HOME", dir_.c_str(), 1);
    }
    ~TempHome() {
        if (had_old_)
            ::setenv("MORVELL_HOME", old_.c_str(), 1);
        else
            ::unsetenv("MORVELL_HOME");
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    std::string old_;
    bool had_old_ = false;
};

// A fresh mkdtemp directory outside the profile, removed afterwards: the file functions never
// reach into the profile, so the files a test works on live here.
class TempDir {
public:
    TempDir() {
        std::string tmpl_path = morvell::test::TempPattern("morvell-files");
        char* tmpl = tmpl_path.data();
        const char* d = ::mkdtemp(tmpl);
        if (d == nullptr) std::abort();
        dir_ = d;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

inline std::u16string W(const std::string& utf8) { return platform::WideFromUtf8(utf8); }
inline std::string U(const std::u16string& wide) { return platform::Utf8FromWide(wide); }

// The helper program as a child process: its stdin and stdout are pipes. The child runs
// until its stdin is closed (for the commands that hold something) or until it is done.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            std::string prog = BASE_TEST_HELPER;
            argv.push_back(prog.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(prog.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }
    ~Helper() {
        Release();
        Wait();
        if (from_child_ >= 0) ::close(from_child_);
    }
    // One line of the child's output, without the newline ("" at end of output).
    std::string ReadLine() {
        std::string line;
        char c;
        while (::read(from_child_, &c, 1) == 1) {
            if (c == '\n') break;
            line += c;
        }
        return line;
    }
    // Lets a holding child finish.
    void Release() {
        if (to_child_ >= 0) {
            ::close(to_child_);
            to_child_ = -1;
        }
    }
    // The child's exit status (-1 when it did not exit normally).
    int Wait() {
        if (pid_ > 0) {
            int st = 0;
            ::waitpid(pid_, &st, 0);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            pid_ = -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    int status_ = -1;
};
