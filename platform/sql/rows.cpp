// Row cursors handed to callers and single-row results.
#include "platform/sql/internal/conn.h"
#include "platform/sql/sql.h"

namespace sql {

namespace {

// The function-local static is built on first use, so the error does not depend on the order in
// which other files initialise their globals.
const base::Error& ErrRowsClosed() {
  static const base::Error e = base::Error::New("sql: Rows are closed");
  return e;
}

}  // namespace

Rows::Rows() = default;

Rows::Rows(std::shared_ptr<Pool> pool, std::unique_ptr<internal::Conn> conn, std::unique_ptr<internal::Cursor> cursor)
    : pool_(std::move(pool)), conn_(std::move(conn)), cursor_(std::move(cursor)), closed_(false) {
  // The names are copied out of the cursor, so ScanChecked can name a failing column and Columns()
  // needs no call into the cursor.
  columns_ = cursor_->columns();
}

Rows::Rows(Rows&& o) noexcept
    : pool_(std::move(o.pool_)),
      conn_(std::move(o.conn_)),
      cursor_(std::move(o.cursor_)),
      columns_(std::move(o.columns_)),
      err_(std::move(o.err_)),
      on_row_(o.on_row_),
      closed_(o.closed_) {
  // The source now holds null pointers. Marking it closed makes its destructor's Close() return
  // before it dereferences cursor_ or pool_.
  o.closed_ = true;
  o.on_row_ = false;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  // Without this test a self-move would close the cursor and give its connection away.
  if (this != &o) {
    (void)Close();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    cursor_ = std::move(o.cursor_);
    columns_ = std::move(o.columns_);
    err_ = std::move(o.err_);
    on_row_ = o.on_row_;
    closed_ = o.closed_;
    o.closed_ = true;
    o.on_row_ = false;
  }
  return *this;
}

Rows::~Rows() { (void)Close(); }

base::Result<std::vector<std::string>> Rows::Columns() const {
  if (closed_) return ErrRowsClosed();
  return columns_;
}

bool Rows::Next() {
  on_row_ = false;
  if (closed_) return false;
  base::Error err;
  if (cursor_->Next(&err)) {
    on_row_ = true;
    return true;
  }
  // At the plain end of the rows `err` is empty and err_ keeps its value, so Err() tells the end
  // from a failure.
  if (err) err_ = pool_->Note(err);
  return false;
}

std::span<const Value> Rows::Values() const {
  if (!on_row_) return {};
  return cursor_->values();
}

base::Error Rows::ScanChecked(std::span<const internal::ScanDest> dests) const {
  if (closed_) return ErrRowsClosed();
  if (!on_row_) return base::Error::New("sql: Scan called without calling Next");
  return internal::ScanValues(cursor_->values(), columns_, dests);
}

base::Error Rows::Close() {
  if (closed_) return {};
  closed_ = true;
  on_row_ = false;
  // Finish must come before the release: the connection may go straight to another caller, and
  // unread rows must be off it by then.
  base::Error err = cursor_->Finish();
  cursor_.reset();
  pool_->Release(std::move(conn_));
  if (err) {
    // An error already recorded by Next() is kept, as it came first.
    if (!err_) err_ = err;
    return pool_->Note(err);
  }
  return {};
}

// ---- Row -----------------------------------------------------------------

Row::Row(std::vector<std::string> columns, std::vector<Value> values, std::vector<std::string> store)
    : columns_(std::move(columns)), store_(std::move(store)), values_(std::move(values)) {}

base::Error Row::ScanChecked(std::span<const internal::ScanDest> dests) const {
  if (err_) return err_;
  // The bytes live in store_; rebuild the views so that copies of a Row
  // stay valid.
  std::vector<Value> values = values_;
  for (size_t i = 0; i < values.size(); ++i) {
    // store_ runs parallel to values_, so index i finds the bytes of column i.
    if (values[i].kind() == Value::Kind::kBytes) values[i] = Value::Bytes(store_[i]);
  }
  return internal::ScanValues(values, columns_, dests);
}

}  // namespace sql
