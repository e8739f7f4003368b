% BALLTREEBUILD  Build a ball tree over weighted points.
%
%   tree = ballTreeBuild(points, weights)
%
%   points   D x N double matrix, one column per point.
%   weights  double array; its first N values are the point weights, in the
%            order of the columns of points (they are stored as given, not
%            normalised).
%
%   tree     1 x 1 structure with these fields (node slots 0 .. 2N-1; slots
%            N .. 2N-1 are the leaves, one per point; slot 0 is the root;
%            for N >= 2 the internal nodes are slots 0 .. N-2 and slot N-1 is
%            unused):
%              D, N     dimension and number of points (double scalars)
%              centers  D x 2N double: box centre of each node (the point for a leaf)
%              ranges   D x 2N double: box half-width of each node (0 for a leaf)
%              weights  1 x 2N double: point weight, or the sum below a node
%              lower    1 x 2N uint32: first leaf slot below each node
%              upper    1 x 2N uint32: last leaf slot below each node
%              leftch   1 x 2N uint32: left child (a leaf holds its own slot)
%              rightch  1 x 2N uint32: right child (4294967295 for a leaf)
%              perm     1 x 2N uint32: for leaf slot N+j, the 0-based column of
%                       points that the leaf holds
%            Slots and links are 0-based, as stored.
%
%   Points are split recursively at the median of the dimension of largest
%   spread; every node's box is the smallest box holding its points.
%
%   Errors: "Takes 2 input arguments", "Outputs one result (a structure)", and
%   errors with identifier densitytrees:badInput for malformed input (points
%   that are not a real double matrix, fewer weights than points, a point or
%   weight that is NaN or infinite).
%
%   Example:
%     tree = ballTreeBuild([3 1 2], [0.2 0.3 0.5]);
%     tree.centers      % 2  1.5  0  1  2  3
%     tree.perm         % 0  0  0  1  2  0
%
%   See also densityBuild.
