// A plain-text description of a database schema read back through SQLite's
// pragmas (columns in order with type, NOT NULL, default and key position;
// foreign keys; indexes with their columns, collations and order), so tests
// can compare schemas line by line.
#pragma once
#include <string>

#include "tarn-engine/src/storage/sqlite.hpp"

namespace tarn_test {

inline std::string describe_schema(tarn_engine::storage::Connection& c) {
  std::string out;
  auto tables = c.query_column<std::string>(
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                     "AND name NOT LIKE 'search_index_%' ORDER BY name")
                    .value();
  for (const auto& t : tables) {
    out += "table " + t + "\n";
    auto cols =
        c.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", t)
            .value();
    while (cols.step().value()) {
      auto r = cols.row();
      out += "  " + r.text(0) + " " + r.text(1);
      if (r.i64(2)) out += " NOT NULL";
      if (!r.is_null(3)) out += " DEFAULT " + r.text(3);
      if (r.i64(4)) out += " PK" + std::to_string(r.i64(4));
      out += "\n";
    }
    auto fks =
        c.query(
             "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?) ORDER BY id, seq",
             t)
            .value();
    while (fks.step().value()) {
      auto r = fks.row();
      out += "  fk " + r.text(1) + " -> " + r.text(0) + "(" + r.text(2) + ")";
      if (r.text(3) != "NO ACTION") out += " ON DELETE " + r.text(3);
      out += "\n";
    }
    auto idx = c.query("SELECT name, \"unique\", origin FROM pragma_index_list(?) ORDER BY name", t).value();
    while (idx.step().value()) {
      auto r = idx.row();
      std::string name = r.text(0);
      out += "  index " + (r.text(2) == "c" ? name : "(" + r.text(2) + ")") + (r.i64(1) ? " UNIQUE" : "") +
             " on";
      auto ic =
          c.query("SELECT name, coll, desc FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", name)
              .value();
      while (ic.step().value()) {
        auto k = ic.row();
        out += " " + k.text(0);
        if (k.text(1) != "BINARY") out += " COLLATE " + k.text(1);
        if (k.i64(2)) out += " DESC";
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace tarn_test
