#pragma once

#include <QString>
#include <exception>

// The one error type of both programs. Message is the text the user sees in the
// standard error box.
class Exception : public std::exception
{
public:
    explicit Exception(QString message) : Message(std::move(message)), Utf8(Message.toUtf8()) {}
    const char* what() const noexcept override { return Utf8.constData(); }

    QString Message;

private:
    QByteArray Utf8;
};

// A text that is not a whole number where one is required.
class EConvertError : public Exception
{
public:
    using Exception::Exception;
};

// A registry key or value that cannot be written.
class ERegistryException : public Exception
{
public:
    using Exception::Exception;
};
