/*
 * Drives write_node_document with a JsonBuilder and default options, giving the walk a descriptor
 * cache sized by plan_run, then moves the result out.
 */
#include "support/node_json.h"

#include <utility>

#include "document/node_document.h"
#include "support/json_builder.h"
#include "walk/descriptor_cache.h"
#include "walk/run_plan.h"

JsonValue to_json(const FileTree& tree) {
  JsonBuilder builder;
  DocumentOptions options;
  DescriptorCache cache(tree.path, plan_run().cache_capacity);
  DocumentWalk walk{tree, options, cache};
  write_node_document(builder, walk);
  return std::move(builder.result);
}
