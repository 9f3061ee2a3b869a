// DBParameter.h: the typed parameters of prepared statements.
//
// A statement (DBAbstractStatement.h) holds one parameter object per `?`
// placeholder of its SQL text and binds each at its position when it runs.
// The kind of a parameter decides how it is bound:
//
//   kind  class               value               bound as
//   0     BlobParameter       byte string         a blob of exactly its bytes
//   1     DoubleParameter     double              a double
//   2     UInt32Parameter     unsigned 32 bits    a double (exact)
//   3     UInt64Parameter     unsigned 64 bits    a 64-bit integer (exact); above
//                                                 INT64_MAX the run throws
//                                                 std::out_of_range
//   4     NullParameter       none                NULL
//   5     StringParameter     character string    text of exactly its bytes
//
// 32-bit integers are bound as doubles (exact); a whole value lands as an
// integer in a column with integer affinity. 64-bit integers are bound as the
// engine's signed 64-bit integers, so no value changes: one above INT64_MAX has
// no such integer and makes executeQuery throw std::out_of_range instead. A parameter of another
// kind binds nothing, so the engine reads its position as NULL.
//
// Ownership: a parameter is created with new and handed to
// DBAbstractStatement::setParam, after which the statement owns it and deletes
// it. Threads: parameters are plain values, used with their statement by one
// thread at a time.
#ifndef QKCORE_DB_SQLITE_DBPARAMETER_H_
#define QKCORE_DB_SQLITE_DBPARAMETER_H_

#include <qkcore/qkcore_export.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>

namespace brisolt_db {

// Kinds of parameters (the values are part of the interface).
enum DBParameterKind : int32_t {
  kDBParamBlob = 0,
  kDBParamDouble = 1,
  kDBParamUInt32 = 2,
  kDBParamUInt64 = 3,
  kDBParamNull = 4,
  kDBParamString = 5,
};

// The base of every parameter; the statement deletes parameters through it.
class QK_EXPORT AbstractParameter {
 public:
  virtual ~AbstractParameter() {}
  int32_t kind() const { return kind_; }

 protected:
  explicit AbstractParameter(int32_t kind) : kind_(kind) {}
  AbstractParameter(const AbstractParameter &) = default;
  AbstractParameter &operator=(const AbstractParameter &) = default;

 private:
  int32_t kind_;
};

// Kind 0: a byte string; its length counts every byte, zero bytes included.
class QK_EXPORT BlobParameter : public AbstractParameter {
 public:
  explicit BlobParameter(std::string bytes)
      : AbstractParameter(kDBParamBlob), value(std::move(bytes)) {}
  BlobParameter(const void *bytes, size_t length)
      : AbstractParameter(kDBParamBlob), value(static_cast<const char *>(bytes), length) {}
  std::string value;
};

// Kind 1: a double.
class QK_EXPORT DoubleParameter : public AbstractParameter {
 public:
  explicit DoubleParameter(double v) : AbstractParameter(kDBParamDouble), value(v) {}
  double value;
};

// Kind 2: an unsigned 32-bit integer.
class QK_EXPORT UInt32Parameter : public AbstractParameter {
 public:
  explicit UInt32Parameter(uint32_t v) : AbstractParameter(kDBParamUInt32), value(v) {}
  uint32_t value;
};

// Kind 3: an unsigned 64-bit integer, 0 to INT64_MAX (a larger one is refused
// when the statement runs).
class QK_EXPORT UInt64Parameter : public AbstractParameter {
 public:
  explicit UInt64Parameter(uint64_t v) : AbstractParameter(kDBParamUInt64), value(v) {}
  uint64_t value;
};

// Kind 4: SQL NULL.
class QK_EXPORT NullParameter : public AbstractParameter {
 public:
  NullParameter() : AbstractParameter(kDBParamNull) {}
};

// Kind 5: a character string; bound as text of exactly value.size() bytes (a
// zero byte inside is part of the text).
class QK_EXPORT StringParameter : public AbstractParameter {
 public:
  explicit StringParameter(std::string text)
      : AbstractParameter(kDBParamString), value(std::move(text)) {}
  std::string value;
};

}  // namespace brisolt_db

#endif  // QKCORE_DB_SQLITE_DBPARAMETER_H_
