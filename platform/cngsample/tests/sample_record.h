// TestParameters records from words such as "algo=RSA", "op=encrypt", "iter=4", as the tests
// and the sample client spell them.
#pragma once

#include <pymbcryptsample.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Turns a list of words into a zero-filled TestParameters, one field per word. SampleCopyName
// writes no terminator: a shorter text is ended by the zeros already in the field, and a longer
// one is cut at SAMPLE_NAME_CHARS. Unknown words are ignored, so a misspelt one leaves its field
// at zero.
inline void SampleCopyName(WCHAR (&Field)[SAMPLE_NAME_CHARS], const std::string& Text)
{
    for (size_t i = 0; i < Text.size() && i < SAMPLE_NAME_CHARS; i++) {
        Field[i] = (WCHAR)Text[i];
    }
}

// Words: algo=NAME, chain=MODE, curve=NAME, op=FLAG (encrypt, decrypt, sign, verify, generatekey,
// finalizekey, secretagreement, derivekey, finalizesecret, secretderive), iter=N, threads=N,
// key=N, pad=N, buf=N, mask=N, provider=hy, unterminated (an algorithm field without terminator).
inline TestParameters SampleRecord(const std::vector<std::string>& Words)
{
    TestParameters p = {};
    for (const std::string& word : Words) {
        size_t equals = word.find('=');
        // A word without '=' becomes the name as a whole, with an empty value.
        std::string name = word.substr(0, equals), value = equals == std::string::npos ? "" : word.substr(equals + 1);
        // Base 0 takes decimal and hexadecimal: "mask=0x1" gives 1. Text that is no number gives
        // 0.
        unsigned long number = std::strtoul(value.c_str(), nullptr, 0);
        if (name == "algo") {
            SampleCopyName(p.algorithm, value);
        } else if (name == "chain") {
            SampleCopyName(p.chainMode, value);
        } else if (name == "curve") {
            SampleCopyName(p.curveName, value);
        } else if (name == "iter") {
            p.numIter = (UINT32)number;
        } else if (name == "threads") {
            p.numSoftThreads = (UINT32)number;
        } else if (name == "key") {
            p.keyLength = (UINT32)number;
        } else if (name == "pad") {
            p.dwFlags = (UINT32)number;
        } else if (name == "buf") {
            p.bufSize = (UINT32)number;
        } else if (name == "mask") {
            p.affinityMask = number;
        } else if (name == "provider") {
            p.usePymProvider = value == "hy";
        } else if (name == "unterminated") {
            // Fills every element, leaving no zero in the field, for the check of unterminated
            // names.
            SampleCopyName(p.algorithm, std::string(SAMPLE_NAME_CHARS, 'R'));
        } else if (name == "op") {
            // Flags are only set, so op may be repeated: "op=sign" with "op=secretderive" sets
            // both.
            const std::pair<const char*, UINT8*> flags[] = {{"encrypt", &p.encrypt}, {"decrypt", &p.decrypt},
                {"sign", &p.sign}, {"verify", &p.verify}, {"generatekey", &p.generatekey},
                {"finalizekey", &p.finalizekey}, {"secretagreement", &p.secretagreement}, {"derivekey", &p.derivekey},
                {"finalizesecret", &p.finalizesecret}, {"secretderive", &p.secretderive}};
            for (const auto& [flag, field] : flags) {
                if (value == flag) {
                    *field = 1;
                }
            }
        }
    }
    return p;
}
