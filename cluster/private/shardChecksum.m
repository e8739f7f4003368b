function text = shardChecksum(density)
% SHARDCHECKSUM  The MD5 digest, as 32 hexadecimal digits, of a density
%   structure's field names, classes, sizes and values in stored order: the
%   identity a shard's record keeps of the density saved in its file.
  parts = {};
  names = fieldnames(density);
  for k = 1:numel(names)
    v = density.(names{k});
    header = sprintf('%s:%s:%s;', names{k}, class(v), mat2str(size(v)));
    parts{end + 1} = uint8(header(:));  %#ok<AGROW>
    if isnumeric(v) || islogical(v)
      parts{end + 1} = reshape(typecast(v(:), 'uint8'), [], 1);  %#ok<AGROW>
    end
  end
  bytes = vertcat(parts{:});
  if exist('OCTAVE_VERSION', 'builtin')
    text = hash('md5', char(bytes'));
  else
    md = java.security.MessageDigest.getInstance('MD5');
    md.update(typecast(bytes, 'int8'));
    digest = typecast(md.digest(), 'uint8');
    text = lower(reshape(dec2hex(digest, 2)', 1, []));
  end
end
