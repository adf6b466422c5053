#pragma once

#include "Registry.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

// The text of a hive file in REGEDIT4 syntax, checked once in one pass, with
// where the values of one key stand in it. Only the lines of that key must be
// readable. Names are matched ignoring case,
// as the registry does. A change edits the text in place: every byte outside the
// lines of the values it writes stays as it was.
class HiveText
{
public:
    // Raises ERegistryException naming the path, the first line that cannot be
    // read (the header, or one of the key's), and what is wrong with it.
    HiveText(const QByteArray& text, const QString& path, const QString& key);

    bool HasKey() const { return KeyFound; }
    // A value of the key; of a name given twice, the last.
    std::optional<TRegValue> Value(const QString& name) const;

    // The text with the key added at its end, when it was missing.
    QByteArray WithKey() const;
    // The text with one value of the key set. A value that stands in the file
    // changes after its name, as that is written; a new one follows the key's
    // last value.
    QByteArray WithValue(const QString& name, const TRegValue& value) const;

private:
    // Where a value stands; it is decoded only when it is read.
    struct Placed
    {
        qsizetype NameBegin; // the name as written: quoted, or @
        qsizetype NameEnd; // just past it
        qsizetype DataBegin; // the data's first byte, after the equals sign
        qsizetype DataEnd; // just past its last byte, before blanks and the line end
    };

    void Read(const QString& path);
    QByteArrayView DataAsWritten(const Placed& placed) const;
    const Placed* Find(const QString& name) const;
    QByteArray WithKeyAppended() const;

    QByteArray Text;
    QString Key; // the section's name, case-folded
    QByteArray KeyBytes;
    QByteArray LineEnd = "\n";
    bool HeaderSeen = false;
    bool KeyFound = false;
    qsizetype KeyEnd = 0; // just past the line end of the key's last line that is not blank or a comment
    bool KeyEndHasLineEnd = true;
    std::vector<Placed> KeyValues;
};

// The case-folded form by which names are matched.
QString FoldedName(const QString& name);

// False for a key or value name that no line of the file can hold.
bool CanStoreName(const QString& name);
