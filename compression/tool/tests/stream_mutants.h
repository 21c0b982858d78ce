// Mutants of small valid streams, written by Duskpress itself and by the standard tools, each
// decompressed by the providers that read its framing and judged against what the standard
// decoder makes of it (stream_mutants.py): what the decoder reads, Duskpress reads to the same
// bytes; what it refuses, Duskpress refuses, saying what is wrong and leaving no output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct MutantReader {
    const char* framing; // as stream_mutants.py names it
    std::vector<std::string> options;
    size_t every; // reads every every-th mutant
};

// The software path of every provider on every mutant, and in calls of 64 KiB blocks (-k 64, which
// runs a thread) on a sample.
inline std::vector<MutantReader> SoftwareMutantReaders()
{
    std::vector<MutantReader> readers;
    for (size_t every : {1, 4}) {
        auto add = [&](const char* Framing, std::vector<std::string> Options) {
            if (every > 1) {
                Options.insert(Options.end(), {"-k", "64"});
            }
            readers.push_back({Framing, Options, every});
        };
        add("gzip", {"-p", "hylgzip", "-SW"});
        add("hz", {"-p", "hylgzipext", "-SW"});
        add("deflate", {"-p", "ogzip"});
        add("zlib", {"-p", "hylzlib", "-SW"});
        add("lz4", {"-p", "hyllz4", "-SW"});
    }
    readers.push_back({"deflate", {"-p", "hyl", "-SW"}, 1});
    return readers;
}

// The providers that compress each framing, in chunks of 1 KiB.
const std::pair<const char*, const char*> mutantWriters[] = {
    {"gzip", "hylgzip"}, {"hz", "hylgzipext"}, {"deflate", "hyl"}, {"zlib", "hylzlib"}, {"lz4", "hyllz4"}};

// Writes the streams of other writers and the mutants of each framing into Folder, beside
// Duskpress's own streams "own.FRAMING" of "text".
inline std::string MutantsCommand()
{
    return std::string(R"sh(set -e
blocks() { /usr/bin/python3 ')sh") + ZLIB_BLOCKS_PATH + R"sh(' "$@"; }
mutate() { mkdir "m-$1"; /usr/bin/python3 ')sh" + STREAM_MUTANTS_PATH + R"sh(' "$1" 7 300 "m-$1" "${@:2}"; }
head -c 1500 text > a; tail -c 1500 text > b
gzip -n -c a > std.gz; gzip -9 -c b >> std.gz; pigz -b 32 -i -c text >> std.gz
blocks write std.deflate -15:6:default:8:none,-15:9:default:8:sync a b
blocks write std.zlib 15:6:default:8:none,15:1:default:8:none a b
lz4 -q -B4 -BX -c a > std.lz4; lz4 -q -B4 --content-size -c b >> std.lz4
mutate gzip own.gzip std.gz
mutate hz own.hz
mutate deflate own.deflate std.deflate
mutate zlib own.zlib std.zlib
mutate lz4 own.lz4 std.lz4
)sh";
}

// The mutants through Readers, of streams that the writers' providers wrote with Software's -SW:
// Run(arguments) gives the exit code and output.
template <typename RunDuskpress>
void ExpectMutantsJudgedAsTheStandardDecoderJudgesThem(const std::string& Folder,
    const std::vector<MutantReader>& Readers, bool Software, RunDuskpress Run)
{
    std::ifstream licence("/usr/share/common-licenses/GPL-3", std::ios::binary);
    std::string text(3000, '\0');
    ASSERT_TRUE(licence.read(text.data(), (std::streamsize)text.size()));
    std::ofstream(Folder + "/text", std::ios::binary) << text;
    for (const auto& [framing, provider] : mutantWriters) {
        std::vector<std::string> arguments = {"-p", provider, "-c", "1", "-i", Folder + "/text", "-o",
            Folder + "/own." + framing};
        if (Software) {
            arguments.push_back("-SW");
        }
        std::pair<int, std::string> run = Run(arguments);
        ASSERT_EQ(run.first, 0) << run.second;
    }
    std::ofstream(Folder + "/mutants.sh") << MutantsCommand();
    ASSERT_EQ(std::system(("cd '" + Folder + "' && bash mutants.sh").c_str()), 0);

    struct Job {
        const MutantReader* reader;
        std::string mutant;
        std::string verdict;
        std::string out;
        std::pair<int, std::string> result;
    };
    std::vector<Job> jobs;
    for (const MutantReader& reader : Readers) {
        std::ifstream list(Folder + "/m-" + reader.framing + "/list");
        std::string name, verdict;
        for (size_t n = 0; list >> name >> verdict; n++) {
            if (n % reader.every == 0) {
                std::string mutant = Folder + "/m-" + reader.framing + "/" + name;
                jobs.push_back({&reader, mutant, verdict, mutant + ".out" + std::to_string(jobs.size()), {}});
            }
        }
    }
    ASSERT_GT(jobs.size(), Readers.size() * 10);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++) {
        workers.emplace_back([&] {
            for (size_t at; (at = next++) < jobs.size();) {
                std::vector<std::string> arguments = jobs[at].reader->options;
                arguments.insert(arguments.end(), {"-d", "-i", jobs[at].mutant, "-o", jobs[at].out});
                jobs[at].result = Run(arguments);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }

    for (const Job& job : jobs) {
        std::string command;
        for (const std::string& option : job.reader->options) {
            command += option + " ";
        }
        SCOPED_TRACE(command + job.mutant + " (the standard decoder: " + job.verdict + "): " + job.result.second);
        // A thread's file carries its number; hylgzip decompresses on one thread, into the file named.
        std::string out = std::filesystem::exists(job.out) ? job.out : job.out + "0";
        std::string expected;
        bool standardRead = job.verdict != "refused";
        if (standardRead) {
            std::ifstream standard(job.mutant + ".std", std::ios::binary);
            expected.assign(std::istreambuf_iterator<char>(standard), {});
        }
        if (job.result.first == 0) {
            EXPECT_TRUE(standardRead);
            std::ifstream file(out, std::ios::binary);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(file), {}) == expected);
            continue;
        }
        EXPECT_FALSE(std::filesystem::exists(job.out) || std::filesystem::exists(job.out + "0"));
        // What the decoder reads, Duskpress refuses only where it writes no empty file, finds no
        // gzip member in the zeros gzip passes over, or reads the LZ4 frame's blocks in chunks of
        // another size.
        if (job.verdict == "read") {
            const std::string& said = job.result.second;
            EXPECT_TRUE((expected.empty() && said.find("Error: The stream holds no data") != std::string::npos)
                || said.find(" are zeros, no gzip member\n") != std::string::npos
                || said.find("Error: The LZ4 frame's blocks hold up to") != std::string::npos);
        }
        // A reason: a line beginning with "Error: " beside the lines every failure ends with.
        std::istringstream lines(job.result.second);
        bool reason = false;
        for (std::string line; std::getline(lines, line);) {
            reason = reason || (line.rfind("Error: ", 0) == 0 && line != "Error: wrong destination buffer size, 0");
        }
        EXPECT_TRUE(reason);
        EXPECT_EQ(job.result.second.find("failed the request"), std::string::npos);
    }
}
