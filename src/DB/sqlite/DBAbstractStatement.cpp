// DBAbstractStatement.cpp: the SQL text and the parameter slots of a
// statement.
#include "qkcore/DB/sqlite/DBAbstractStatement.h"

#include <stdexcept>

namespace brisolt_db {

DBAbstractStatement::DBAbstractStatement(DBAbstractConnection &connection, const char *sql)
    : connection_(connection), sql_(sql ? sql : "") {
  // Every `?` byte makes a slot, wherever it stands in the text.
  size_t count = 0;
  for (char c : sql_) count += (c == '?');
  params_.assign(count, nullptr);
}

DBAbstractStatement::~DBAbstractStatement() {
  for (int32_t i = 0; i < paramCount(); ++i) releaseParamWithIndex(i);
}

void DBAbstractStatement::setParam(int32_t index, AbstractParameter *param) {
  if (index < 0 || index >= paramCount()) {
    delete param;  // ownership passed with the call
    throw std::out_of_range("Error set parameter: Index out of range");
  }
  if (params_[index] != param) releaseParamWithIndex(index);
  params_[index] = param;
}

void DBAbstractStatement::releaseParamWithIndex(int32_t index) {
  if (index < 0 || index >= paramCount())
    throw std::out_of_range("Error release parameter: Index out of range");
  // The slot is emptied as well, so a later run or the destructor never
  // touches the deleted object again.
  delete params_[index];
  params_[index] = nullptr;
}

const AbstractParameter *DBAbstractStatement::param(int32_t index) const {
  if (index < 0 || index >= paramCount()) return nullptr;
  return params_[index];
}

}  // namespace brisolt_db
