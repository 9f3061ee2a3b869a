/* qkcore_export.h: the one mark of the library's interface.
 *
 * The library is built with hidden visibility: a name is part of libqkcore.so's interface only
 * when its declaration in a public header carries QK_EXPORT (a function, a variable, or a
 * class whose members are all exported). Everything else binds inside the library, and so do
 * the library's own calls of what it exports (it is linked with -Bsymbolic-functions), so an
 * application's own function of the same name never replaces one the library calls.
 */
#ifndef QKCORE_QKCORE_EXPORT_H
#define QKCORE_QKCORE_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define QK_EXPORT __attribute__((visibility("default")))
#else
#define QK_EXPORT
#endif

#endif /* QKCORE_QKCORE_EXPORT_H */
