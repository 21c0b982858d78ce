// OpenSSL's command line as an independent check of the asymmetric families: files in a
// temporary folder, commands run there, DER integers read back.
#pragma once

#include <ntdef.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

typedef std::vector<UCHAR> ByteVector;

inline ByteVector FromHex(const std::string& Text)
{
    ByteVector bytes;
    for (size_t i = 0; i + 1 < Text.size(); i += 2) {
        bytes.push_back((UCHAR)std::stoi(Text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

struct OpensslCli {
    std::string Folder;

    OpensslCli()
    {
        char pattern[] = "/tmp/hylcng-cli-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        Folder = pattern;
    }
    ~OpensslCli() { std::system(("rm -rf " + Folder).c_str()); }
    OpensslCli(const OpensslCli&) = delete;
    OpensslCli& operator=(const OpensslCli&) = delete;

    std::string Path(const std::string& Name) const { return Folder + "/" + Name; }

    void Write(const std::string& Name, const ByteVector& Bytes) const
    {
        std::ofstream file(Path(Name), std::ios::binary);
        file.write((const char*)Bytes.data(), (std::streamsize)Bytes.size());
    }

    void WriteText(const std::string& Name, const std::string& Text) const
    {
        std::ofstream file(Path(Name));
        file << Text;
    }

    ByteVector Read(const std::string& Name) const
    {
        std::ifstream file(Path(Name), std::ios::binary);
        return ByteVector(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // True when "openssl Arguments" exits 0; runs in the folder.
    bool Run(const std::string& Arguments) const
    {
        std::string command = "cd " + Folder + " && openssl " + Arguments + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    // What "openssl Arguments" writes to its standard output; runs in the folder.
    std::string Output(const std::string& Arguments) const
    {
        std::string command = "cd " + Folder + " && openssl " + Arguments + " 2>/dev/null";
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        char chunk[8192];
        size_t read = 0;
        while (pipe != nullptr && (read = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            output.append(chunk, read);
        }
        if (pipe != nullptr) {
            pclose(pipe);
        }
        return output;
    }

    // The INTEGERs of a DER file at a nesting depth, in order; Options go to asn1parse
    // ("-strparse OFFSET" reads what a BIT STRING at OFFSET holds).
    std::vector<ByteVector> Integers(const std::string& Name, int Depth = 1, const std::string& Options = "") const
    {
        std::vector<ByteVector> integers;
        std::istringstream lines(Output("asn1parse -inform DER -in " + Path(Name) + " " + Options));
        std::string text, depth = "d=" + std::to_string(Depth) + " ";
        while (std::getline(lines, text)) {
            size_t at = text.find("prim: INTEGER");
            if (text.find(depth) == std::string::npos || at == std::string::npos) {
                continue;
            }
            std::string hex = text.substr(text.find(':', at + sizeof("prim:")) + 1);
            while (!hex.empty() && hex.back() == ' ') {
                hex.pop_back();
            }
            if (hex.size() % 2 != 0) {
                hex = "0" + hex;
            }
            integers.push_back(FromHex(hex));
        }
        return integers;
    }
};
