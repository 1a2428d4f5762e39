// Python face of the result analysis' trade graph: GraphAnalyzer, PatternMatch, PatternOutcome,
// GraphNode and GraphEdge.
#pragma once

#include "python/py_class.hpp"

#include "graph_analyzer/graph.hpp"
#include "graph_analyzer/query.hpp"

namespace zentho::py {

// name is the Python class name. define fills the ClassDef with its constructor, fields and
// methods.
template <>
struct PythonClass<graph_analyzer::GraphAnalyzer> {
    static constexpr const char* name = "GraphAnalyzer";
    static void define(ClassDef<graph_analyzer::GraphAnalyzer>& definition);
};

// objects<T> also uses this name, in the text "a list of PatternMatch objects".
template <>
struct PythonClass<graph_analyzer::PatternMatch> {
    static constexpr const char* name = "PatternMatch";
    static void define(ClassDef<graph_analyzer::PatternMatch>& definition);
};

// Returned through PatternMatch.outcome, registered in no module.
template <>
struct PythonClass<graph_analyzer::PatternOutcome> {
    static constexpr const char* name = "PatternOutcome";
    static void define(ClassDef<graph_analyzer::PatternOutcome>& definition);
};

// Also labels the memory check of objects() whenever a list of GraphNode objects is built.
template <>
struct PythonClass<graph_analyzer::GraphNode> {
    static constexpr const char* name = "GraphNode";
    static void define(ClassDef<graph_analyzer::GraphNode>& definition);
};

// Also labels the memory check of objects() whenever a list of GraphEdge objects is built.
template <>
struct PythonClass<graph_analyzer::GraphEdge> {
    static constexpr const char* name = "GraphEdge";
    static void define(ClassDef<graph_analyzer::GraphEdge>& definition);
};

}  // namespace zentho::py
