// Measures a page as the browser laid it out and writes what is wrong
// with it into a pre element of id "layout", for a DOM dump: "ok" when
// nothing is.
// Run at the end of the page's body (testutil's withprobe), at the width
// of the window the test chose. It checks:
// - the page itself needs no sideways scrolling;
// - no table or figure is cut off at the window's edge, unless it is
//   inside a box that scrolls and that box is in the window;
// - no two labels drawn on a chart or a map overlap;
// - a name in a table wraps only between its dot-separated parts;
// - a table's change column (the survey's ranking, the night's tables)
//   is in sight;
// - the statistics page's map shows one form, and either it fits its box
//   with the local host in sight, or the line that says to scroll it is
//   shown and names the local host; the full-size map says to scroll
//   exactly when it does not fit.
(function () {
  var wrong = [];
  var width = document.documentElement.clientWidth;
  function box(e) { return e.getBoundingClientRect(); }
  function shown(e) { var r = box(e); return r.width > 0 && r.height > 0; }
  function what(e) {
    return e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.className && e.className.baseVal === undefined ? "." + e.className : "");
  }
  function scroller(e) {
    for (var p = e.parentElement; p; p = p.parentElement) {
      var o = getComputedStyle(p).overflowX;
      if (o === "auto" || o === "scroll") return p;
    }
    return null;
  }
  function inwindow(r) { return r.left >= -0.5 && r.right <= width + 0.5; }
  function meets(a, b) {
    return a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  }

  if (document.documentElement.scrollWidth > width) wrong.push("the page scrolls sideways: " + document.documentElement.scrollWidth + " > " + width);

  document.querySelectorAll("table, figure, svg").forEach(function (e) {
    if (!shown(e)) return;
    var r = box(e);
    if (inwindow(r)) return;
    var s = scroller(e);
    if (!s) wrong.push(what(e) + " is cut off at the window's edge: " + Math.round(r.left) + " to " + Math.round(r.right));
    else if (!inwindow(box(s))) wrong.push(what(e) + " is in a scrolling box that is itself cut off");
  });

  function nooverlap(list, name) {
    var rs = [];
    list.forEach(function (e) { if (shown(e)) rs.push({ e: e, r: box(e) }); });
    for (var i = 0; i < rs.length; i++)
      for (var j = i + 1; j < rs.length; j++)
        if (meets(rs[i].r, rs[j].r))
          wrong.push(name + " overlap: " + rs[i].e.textContent + " and " + rs[j].e.textContent);
    return rs.length;
  }
  document.querySelectorAll("svg.chart").forEach(function (c) {
    var n = nooverlap(c.querySelectorAll("text.label"), "chart labels");
    document.body.dataset.chartlabels = String(n);
  });

  // Names: each part on one line, so as many lines at most as parts.
  var names = 0;
  document.querySelectorAll("td.name").forEach(function (td) {
    if (!shown(td)) return;
    var parts = td.querySelectorAll("span"), tops = {};
    parts.forEach(function (p) {
      var rects = p.getClientRects();
      if (rects.length > 1) wrong.push("a part of a name is broken: " + p.textContent);
      if (rects.length) tops[Math.round(rects[0].top)] = true;
    });
    if (Object.keys(tops).length > Math.max(parts.length, 1)) wrong.push("a name takes more lines than parts: " + td.textContent);
    names++;
  });
  document.body.dataset.names = String(names);

  // A table whose last column is the change keeps it in sight.
  document.querySelectorAll("table").forEach(function (table) {
    if (!table.tHead || !shown(table)) return;
    var cells = table.tHead.rows[0].cells, head = cells[cells.length - 1];
    if (head.textContent !== "Change") return;
    var hb = box(head), s = scroller(table), sb = s ? box(s) : { left: 0, right: width };
    if (!inwindow(hb) || hb.left < sb.left - 0.5 || hb.right > sb.right + 0.5)
      wrong.push("the change column of " + what(table) + " is out of sight: " + Math.round(hb.left) + " to " + Math.round(hb.right));
    var cell = table.tBodies[0].rows.length ? table.tBodies[0].rows[0].cells[head.cellIndex] : null;
    if (cell && Math.abs(box(cell).left - hb.left) > 1) wrong.push("the change column's cells of " + what(table) + " are not under its header");
  });
  var rank = document.getElementById("ranktable");
  if (rank && rank.tHead.rows[0].cells[rank.tHead.rows[0].cells.length - 1].textContent !== "Change")
    wrong.push("the ranking's last column is not the change");

  var maps = document.querySelector("figure.map .maps:not(.full)");
  if (maps) {
    var forms = [].filter.call(maps.querySelectorAll(".form"), shown);
    if (forms.length !== 1) wrong.push(forms.length + " forms of the map are shown");
    if (forms.length) {
      var form = forms[0], svg = form.querySelector("svg"), fig = maps.parentElement;
      var inner = box(maps), sr = box(svg), hint = maps.querySelector(".hint");
      var fits = sr.left >= inner.left - 0.5 && sr.right <= inner.right + 0.5;
      var local = svg.querySelector("path[fill='#ffd966']");
      document.body.dataset.mapform = form.className;
      document.body.dataset.mapfits = String(fits);
      if (fits) {
        if (shown(hint)) wrong.push("the map fits, but the line says to scroll it");
        var fb = box(fig);
        if (local && !(box(local).left >= fb.left && box(local).right <= fb.right))
          wrong.push("the local host is out of sight");
      } else {
        if (!shown(hint)) wrong.push("the map does not fit, and no line says to scroll it");
        if (local && hint.textContent.indexOf("The local host") < 0) wrong.push("the line does not name the local host");
      }
      // Labels as large as the page's text, or no more than a little less.
      var label = svg.querySelector("g.node text");
      if (label) {
        var px = box(label).height;
        document.body.dataset.maplabel = String(Math.round(px));
        if (px < 13) wrong.push("the map's labels are " + px.toFixed(1) + " pixels high");
      }
      // dot sets the lines of one label closer than their boxes are high:
      // the boxes of the sites are what must not meet.
      nooverlap(svg.querySelectorAll("g.node"), "map sites");
    }
    var details = document.querySelector("details.fullmap");
    if (!details) wrong.push("no way to open the map at full size");
    else {
      details.open = true;
      var full = details.querySelector(".maps"), fsvg = full.querySelector("svg");
      var wide = box(fsvg).width > box(full).width + 0.5;
      var natural = fsvg.width.baseVal.value;
      if (Math.abs(box(fsvg).width - natural) > 1) wrong.push("the full map is not at its natural size");
      if (wide !== shown(full.querySelector(".hint"))) wrong.push("the full map's line to scroll it is " + (wide ? "missing" : "shown, but it fits"));
      details.open = false;
    }
  }

  var out = document.createElement("pre");
  out.id = "layout";
  out.textContent = wrong.length ? wrong.join("\n") : "ok";
  document.body.appendChild(out);
})();
