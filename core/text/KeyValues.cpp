/*
 * Finds one value in text of nested keys and blocks. Tokenizer cuts the text into strings and
 * braces, and lookup() pulls them as pairs of key and value while a stack records which open
 * blocks lie on the path. A found value is held back until the text ends, since an error after it
 * must still give an empty result.
 */
#include "core/text/KeyValues.h"

#include <optional>
#include <vector>

namespace KeyValues {

namespace {

struct Token
{
    enum Kind { Text, Open, Close, End } kind;
    QString text;
};

class Tokenizer
{
public:
    // Keeps only a view, so the text must outlive the tokenizer.
    explicit Tokenizer(QStringView text)
        : m_text(text)
    {
    }

    // nullopt on a string that is never closed.
    std::optional<Token> next()
    {
        skipBlanksAndComments();
        if (m_pos >= m_text.size())
            return Token{Token::End, {}};
        const QChar c = m_text[m_pos];
        if (c == u'{' || c == u'}') {
            ++m_pos;
            return Token{c == u'{' ? Token::Open : Token::Close, {}};
        }
        if (c == u'"')
            return quoted();
        return unquoted();
    }

private:
    void skipBlanksAndComments()
    {
        while (m_pos < m_text.size()) {
            if (m_text[m_pos].isSpace()) {
                ++m_pos;
            } else if (m_text.sliced(m_pos).startsWith(u"//")) {
                while (m_pos < m_text.size() && m_text[m_pos] != u'\n')
                    ++m_pos;
            } else {
                return;
            }
        }
    }

    std::optional<Token> quoted()
    {
        QString text;
        for (++m_pos; m_pos < m_text.size(); ++m_pos) {
            const QChar c = m_text[m_pos];
            if (c == u'"') {
                ++m_pos;
                return Token{Token::Text, text};
            }
            // An escaped quote does not close the string, and any escaped character but n and t
            // stands for itself. A backslash that ends the text is added as it is, and the string
            // then counts as unclosed.
            if (c == u'\\' && m_pos + 1 < m_text.size()) {
                const QChar escaped = m_text[++m_pos];
                text += escaped == u'n' ? QChar(u'\n') : escaped == u't' ? QChar(u'\t') : escaped;
            } else {
                text += c;
            }
        }
        return std::nullopt;
    }

    Token unquoted()
    {
        const qsizetype start = m_pos;
        // next() has ruled out a blank, quote or brace here, so at least one character is taken
        // and the position moves on.
        while (m_pos < m_text.size() && !m_text[m_pos].isSpace() && m_text[m_pos] != u'"'
               && m_text[m_pos] != u'{' && m_text[m_pos] != u'}')
            ++m_pos;
        return Token{Token::Text, m_text.sliced(start, m_pos - start).toString()};
    }

    QStringView m_text;
    qsizetype m_pos = 0;
};

} // namespace

QString lookup(QStringView text, const QStringList &path)
{
    if (path.isEmpty())
        return {};

    // One pass over the whole text, so that malformed text anywhere gives nothing. `matched`
    // counts the leading keys of `path` that the open blocks match.
    Tokenizer tokens(text);
    std::vector<bool> continuesPath{true}; // per open block, the outermost first
    qsizetype matched = 0;
    std::optional<QString> found;

    for (;;) {
        const std::optional<Token> key = tokens.next();
        if (!key)
            return {};
        if (key->kind == Token::End)
            break;
        if (key->kind == Token::Close) {
            // Only the entry for the top level is left, so this brace closes nothing.
            if (continuesPath.size() == 1)
                return {};
            if (continuesPath.back())
                --matched;
            continuesPath.pop_back();
            continue;
        }
        if (key->kind != Token::Text)
            return {};

        const std::optional<Token> value = tokens.next();
        if (!value || (value->kind != Token::Text && value->kind != Token::Open))
            return {};
        const bool keyOnPath = continuesPath.back()
                               && key->text.compare(path[matched], Qt::CaseInsensitive) == 0;
        const bool lastKey = matched + 1 == path.size();
        if (value->kind == Token::Open) {
            // A block at the last key is not entered, so matched stays below path.size() and
            // path[matched] stays in range. For the path A, B, opening A raises matched to 1, and
            // only a B directly inside it can be the last key.
            continuesPath.push_back(keyOnPath && !lastKey);
            if (continuesPath.back())
                ++matched;
        } else if (keyOnPath && lastKey && !found) {
            found = value->text;
        }
    }
    if (continuesPath.size() != 1)
        return {};
    return found.value_or(QString());
}

} // namespace KeyValues
