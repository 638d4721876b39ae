#pragma once
// The content benches' corpus: an HTML page of words that no phrase matches, and phrases of one
// or two words, all from fixed seeds, so every run (and every bench) reads the same bytes.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace nfx::bench {

// Words of 3 to 9 letters; the page's from a to m, the phrases' from n to z, so none occurs.
inline std::string CorpusWord(std::mt19937& random, char first, char last) {
    std::uniform_int_distribution<int> length(3, 9);
    std::uniform_int_distribution<int> letter(first, last);
    std::string w;
    for (int i = length(random); i > 0; --i) w.push_back(static_cast<char>(letter(random)));
    return w;
}

// `head` followed by an HTML body of paragraphs, the whole cut to `bytes`.
inline std::string CorpusPage(std::string head, std::size_t bytes) {
    std::mt19937 random(7);
    std::string page = std::move(head) + "<html><body><p>";
    while (page.size() < bytes) {
        page += CorpusWord(random, 'a', 'm');
        page += random() % 12 == 0 ? ".</p>\n<p>" : " ";
    }
    page.resize(bytes);
    return page;
}

// `count` phrases, every second one of two words.
inline std::vector<std::string> CorpusPhrases(std::size_t count) {
    std::mt19937 random(11);
    std::vector<std::string> phrases;
    for (std::size_t i = 0; i < count; ++i) {
        std::string phrase = CorpusWord(random, 'n', 'z');
        if (i % 2 == 1) phrase += " " + CorpusWord(random, 'n', 'z');
        phrases.push_back(phrase);
    }
    return phrases;
}

}  // namespace nfx::bench
