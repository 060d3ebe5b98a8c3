// temp_profile.h — a throw-away MORVELL_HOME for one test (restored afterwards).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include "temp_dir.h"

class TempProfile {
public:
    TempProfile() {
        std::string pattern_path = morvell::test::TempPattern("morvell-com");
        char* pattern = pattern_path.data();
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        dir_ = made ? made : "";
        if (const char* old = getenv("MORVELL_HOME")) saved_ = old, had_ = true;
        setenv("MORVELL_HOME", dir_.c_str(), 1);
    }
    ~TempProfile() {
        if (had_)
            setenv("MORVELL_HOME", saved_.c_str(), 1);
        else
            unsetenv("MORVELL_HOME");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_, saved_;
    bool had_ = false;
};
