#pragma once
// The content benches' corpus: an HTML page of words that no phrase matches, and phrases of one
// or two words; and a page of text-like words with phrases that begin with its words (none
// whole). All from fixed seeds, so every run (and every bench) reads the same bytes.

#include <algorithm>
#include <cmath>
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

// A vocabulary of `count` words from a to m, and the rank of a word drawn from it as text draws
// its words (about as often as 1/rank: a few words are everywhere, most are rare).
inline std::vector<std::string> CorpusVocabulary(std::size_t count) {
    std::mt19937 random(13);
    std::vector<std::string> words;
    for (std::size_t i = 0; i < count; ++i) words.push_back(CorpusWord(random, 'a', 'm'));
    return words;
}
inline std::size_t CorpusRank(std::mt19937& random, std::size_t count) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    const auto rank = static_cast<std::size_t>(std::exp(u * std::log(static_cast<double>(count))));
    return std::min(rank, count) - 1;
}

// `head` followed by an HTML body of the vocabulary's words as text uses them, cut to `bytes`.
inline std::string CorpusTextPage(std::string head, std::size_t bytes,
                                  const std::vector<std::string>& vocabulary) {
    std::mt19937 random(17);
    std::string page = std::move(head) + "<html><body><p>";
    while (page.size() < bytes) {
        page += vocabulary[CorpusRank(random, vocabulary.size())];
        page += random() % 12 == 0 ? ".</p>\n<p>" : " ";
    }
    page.resize(bytes);
    return page;
}

// `count` phrases of two words whose first is a word of the vocabulary, drawn as the page draws
// them (so the page's commonest words begin phrases), and whose second no page holds.
inline std::vector<std::string> CorpusPhrasesOfTheText(std::size_t count,
                                                       const std::vector<std::string>& vocabulary) {
    std::mt19937 random(19);
    std::vector<std::string> phrases;
    for (std::size_t i = 0; i < count; ++i) {
        phrases.push_back(vocabulary[CorpusRank(random, vocabulary.size())] + " " +
                          CorpusWord(random, 'n', 'z'));
    }
    return phrases;
}

}  // namespace nfx::bench
