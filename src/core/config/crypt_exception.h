#ifndef CRYPT_EXCEPTION_H
#define CRYPT_EXCEPTION_H

#include <exception>
#include <string>

// The only exception of the program: thrown by the RSA helper, caught by the signature check and by
// the update engine's initialisation.
class crypt_exception : public std::exception {
public:
    explicit crypt_exception(std::string message);
    const char* what() const noexcept override;

private:
    std::string m_Message;
};

#endif
